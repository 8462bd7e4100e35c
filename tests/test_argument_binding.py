"""Keyword names that are str subclasses with an __eq__ of their own.

CPython matches such a keyword against the parameter names by equality,
once per name it tries, and hashes it into **kwargs; whatever __eq__
answers, a Python function either binds the call or raises TypeError. The
compiled functions must do exactly that, with the same comparisons in the
same order, whatever the answers: here __eq__ answers from a script that
hypothesis writes, and may even answer differently for the same pair.
Compiled against the Python twins; the AddressSanitizer run of CI makes
any write past an array here a failure.
"""

from hypothesis import example, given, settings
from hypothesis import strategies as st

import dummy_model
import taloren_mod_convertible.dummy as dummy
import taloren_mod_convertible.validator as validator
import validator_model
from validator_doubles import ModuleNames


class Script(object):
    """The answers of every __eq__ of one call, in order, and what was asked."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.asked = []


class Keyword(str):
    script = None

    def __eq__(self, other):
        script = Keyword.script
        script.asked.append((str(self), str(other)))
        if not script.answers:
            return str.__eq__(self, other)
        answer = script.answers.pop(0)
        if answer == "raise":
            raise LookupError("scripted")
        return answer

    __hash__ = str.__hash__


def outcome(call, answers):
    Keyword.script = script = Script(answers)
    try:
        result = call()
    except Exception as exc:  # the outcome is what is compared
        result = (type(exc).__name__, str(exc))
    finally:
        Keyword.script = None
    return result, script.asked


def calls(validator_impl, dummy_impl):
    """Each target, called with the positional arguments it is given first."""
    cls = validator_impl.ConvertibleValidator
    v = cls.__new__(cls)
    meta = dummy_impl.DummyInstrumentMeta
    return {
        "can_cancel_order": lambda npos, kw: cls.can_cancel_order(*[v][:npos], **kw),
        "__init__": lambda npos, kw: cls.__init__(*[v][:npos], **kw),
        "raise_error": lambda npos, kw: dummy_impl.raise_error(*[v, v][:npos], **kw),
        # Ends in the base metaclass, which both reach with the same arguments.
        "meta __new__": lambda npos, kw: meta.__new__(*[meta][:npos], **kw),
    }


COMPILED = calls(validator, dummy)
MODEL = calls(validator_model, dummy_model)

NAMES = ["self", "order", "account", "env", "mcs", "args", "kwargs", "_", "__", "x"]


@settings(max_examples=300, deadline=None)
@given(
    target=st.sampled_from(sorted(COMPILED)),
    names=st.lists(st.sampled_from(NAMES), max_size=5),
    positional=st.integers(0, 2),
    answers=st.lists(st.sampled_from([True, False, "raise", 1, 0]), max_size=12),
)
# Equal names kept apart by __eq__, passed on by **kwargs: 3.8 passes the
# dict itself on, 3.9 copies it key by key.
@example(target="meta __new__", names=["order"] * 3, positional=1, answers=[True, False, False, False, False])
@example(target="meta __new__", names=["self"] * 3, positional=1, answers=[True] + [False] * 5)
def test_str_subclass_keywords_bind_as_in_python(target, names, positional, answers):
    # Equal texts make distinct keys only when __eq__ says they differ, so
    # the mapping is built under the script too, once for each side.
    def call(table):
        kwargs = {}
        for i, name in enumerate(names):
            kwargs[Keyword(name)] = i
        return table[target](positional, kwargs)

    denied = PermissionError("denied")
    with ModuleNames(dummy, PERMISSION_ERROR=denied), ModuleNames(dummy_model, PERMISSION_ERROR=denied):
        compiled = outcome(lambda: call(COMPILED), answers)
        model = outcome(lambda: call(MODEL), answers)
    assert compiled == model
