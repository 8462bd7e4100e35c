"""The docstrings of a module's type stub, as a C++ header the module compiles in.

    stub_docs.py STUB.pyi OUT.hpp [QUALNAME...]

The stub is the one place the documentation is written: editors and type
checkers read it there. The header holds the module's docstring and those
of the objects named on the command line, the ones the compiled module
gives a __doc__ (the others are made as a class or def without a
docstring is, and carry none). A name the stub does not document fails
the build. Each docstring becomes a constant in namespace tmc::doc, named
after its qualified name with the underscores around each part dropped
(DummyInstrumentMeta.__new__ is DummyInstrumentMeta_new, the module's own
is `module`). The text is the docstring as inspect.getdoc() gives it
(indentation cleaned).

A module attribute that is a host value cannot carry a __doc__ of its own,
so the module's constant ends with a section listing every module-level
name the stub documents, other than classes, with its text.
"""

import ast
import inspect
import sys


def documented(body, prefix=""):
    """(qualified name, docstring) of every def, class and annotated or assigned name in `body` that has one."""
    found = []
    for i, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            doc = ast.get_docstring(node)
            if doc is not None:
                found.append((prefix + node.name, doc, node))
            if isinstance(node, ast.ClassDef):
                found += documented(node.body, prefix + node.name + ".")
        elif isinstance(node, (ast.AnnAssign, ast.Assign)) and i + 1 < len(body):
            targets = [node.target] if isinstance(node, ast.AnnAssign) else node.targets
            nxt = body[i + 1]
            if len(targets) == 1 and isinstance(targets[0], ast.Name) and isinstance(nxt, ast.Expr) \
                    and isinstance(nxt.value, ast.Constant) and isinstance(nxt.value.value, str):
                # The string after an assignment, cleaned as ast.get_docstring() cleans a docstring.
                found.append((prefix + targets[0].id, inspect.cleandoc(nxt.value.value), node))
    return found


def stub_docs(path):
    """{qualified name: docstring}, with "" for the module's own; also read by the tests."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    docs = {"": ast.get_docstring(tree) or ""}
    for name, doc, _ in documented(tree.body):
        docs[name] = doc
    return docs


def module_doc(path):
    """The module's docstring, then what each module-level name the stub documents is."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    text = ast.get_docstring(tree) or ""
    names = [(name, doc) for name, doc, node in documented(tree.body)
             if "." not in name and not isinstance(node, ast.ClassDef)]
    if names:
        text += "\n\nModule attributes (a host value bound here carries no docstring of its own):\n"
        for name, doc in names:
            text += "\n" + name + "\n" + "".join("    " + line + "\n" if line else "\n" for line in doc.splitlines())
    return text.rstrip("\n")


def identifier(qualname):
    return "_".join(part.strip("_") for part in qualname.split(".")) if qualname else "module"


def literal(text):
    """A C++ string literal of `text` in UTF-8, one source line per line of text."""
    out, piece = [], ""
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch == "\n":
            out.append(piece + "\\n")
            piece = ""
            continue
        if ch in '"\\':
            piece += "\\" + ch
        elif 32 <= byte < 127:
            piece += ch
        else:
            piece += "\\%03o" % byte  # three octal digits: never runs into the next character
    if piece or not out:
        out.append(piece)
    return "\n    ".join('"{}"'.format(p) for p in out)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    stub, header, wanted = argv[0], argv[1], argv[2:]
    documented_here = stub_docs(stub)
    missing = [name for name in wanted if name not in documented_here]
    if missing:
        sys.exit("{}: no docstring for {}".format(stub, ", ".join(missing)))
    docs = {"": module_doc(stub)}
    docs.update((name, documented_here[name]) for name in wanted)
    names = {}
    for qualname in docs:
        ident = identifier(qualname)
        if ident in names:
            sys.exit("{}: {} and {} would share the constant {}".format(stub, names[ident], qualname, ident))
        names[ident] = qualname
    lines = ["// Written by the build from {}: its docstrings, the text of each __doc__.".format(
        stub.replace("\\", "/").rsplit("/", 1)[-1]), "#pragma once", "", "namespace tmc {", "namespace doc {", ""]
    for qualname, text in docs.items():
        lines.append("// {}".format(qualname or "the module"))
        lines.append("constexpr const char {}[] =\n    {};".format(identifier(qualname), literal(text)))
    lines += ["", "}  // namespace doc", "}  // namespace tmc", ""]
    text = "\n".join(lines)
    try:
        with open(header, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(header, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
