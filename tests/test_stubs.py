"""The type stubs that ship in the package: where an editor's user reads what each name does.

The compiled classes and the validator's functions carry no docstrings, and
a host value bound in a module cannot, so every class, function, method and
attribute the stubs declare carries one there. (Whether the stubs match the
modules is mypy.stubtest's job, in .ci/deploy-checks.)
"""

import ast
from pathlib import Path

import pytest

import taloren_mod_convertible

PACKAGE = Path(taloren_mod_convertible.__file__).parent


def undocumented(body, prefix=""):
    """Names declared in `body` (a module's or a class's statements) without a docstring."""
    missing = []
    for i, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            name = prefix + node.name
            overload = any(isinstance(d, ast.Name) and d.id == "overload" for d in node.decorator_list)
            if ast.get_docstring(node) is None and not overload:
                missing.append(name)
            if isinstance(node, ast.ClassDef):
                missing += undocumented(node.body, name + ".")
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names = [t.id for t in targets if isinstance(t, ast.Name)]
            if names and all(n.startswith("_") and not n.startswith("__") for n in names) and not prefix:
                continue  # the stub's own private aliases, not names of the module
            following = body[i + 1] if i + 1 < len(body) else None
            documented = (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)
                          and isinstance(following.value.value, str))
            if not documented:
                missing += [prefix + n for n in names]
    return missing


@pytest.mark.parametrize("stub", ["validator.pyi", "dummy.pyi"])
def test_every_name_in_the_stub_is_documented(stub):
    tree = ast.parse((PACKAGE / stub).read_text(encoding="utf-8"))
    assert ast.get_docstring(tree), "no module docstring"
    assert undocumented(tree.body) == []


def test_the_stubs_ship_with_the_typed_marker():
    assert sorted(p.name for p in PACKAGE.iterdir() if p.suffix in (".pyi", ".typed")) == [
        "dummy.pyi", "py.typed", "validator.pyi"]
