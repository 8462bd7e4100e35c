"""What the compiled module's attribute caches remember, changed between two
calls, and the checks that decide whether a remembered read still holds.

Each scene runs over both implementations: the Python model reads everything
afresh, so wherever the compiled module trusts a check it should not, the two
answers part.
"""

import ctypes
import gc
import sys

import pytest

from validator_doubles import BOND, ModuleNames

from test_attribute_reads import World


# ---------------------------------------------------------------- type version tags

def _tag_offset():
    # tp_version_tag comes 27 pointer-sized fields after tp_flags in every
    # CPython we run; tp_flags is found by its value.
    for offset in range(0, 64 * 8, 8):
        if ctypes.c_ulong.from_address(id(type) + offset).value == type.__flags__:
            return offset + 27 * 8
    raise AssertionError("tp_flags not found")


_TAG_OFFSET = _tag_offset()


def version_tag(cls):
    return ctypes.c_uint.from_address(id(cls) + _TAG_OFFSET).value


def assign_tag(cls):
    # A lookup of a name the class does not have gives it a tag.
    getattr(cls, "_tmc_no_such_attribute", None)


def restart_tags_until(cls, tag):
    """Up to 3.10 every type's tag comes from one counter, which restarts
    from 0 when it wraps (after 2**32 tags) or when the type cache is
    cleared; then a type can draw the number it had before. This drives the
    counter to the point where `cls` draws `tag` again."""
    sys._clear_type_cache()
    spender = type("Spender", (object,), {})
    spender.x = 0
    spender.x  # tags the metatype and object first
    while version_tag(spender) + 1 < tag:
        spender.x = 0  # drops the tag; the read draws the next
        spender.x
    assign_tag(cls)
    return version_tag(cls) == tag


def the_tag_drawn_again(w, keep_old):
    """The remembered type's property is removed, and after a restart of
    the counter the type draws its old tag again."""
    tag = version_tag(w.Instrument)
    old = vars(w.Base)["type"]
    del w.Base.type  # Python now raises AttributeError
    if not keep_old:
        del old  # only a cache that holds it keeps it alive
        gc.collect()
    assert restart_tags_until(w.Instrument, tag)
    return old if keep_old else None


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="tags are never reused from 3.11")
@pytest.mark.parametrize("keep_old", [True, False], ids=["old property alive", "old property freed"])
def test_a_tag_drawn_again_after_the_counter_restarts(validator_impl, keep_old):
    w = World()
    with ModuleNames(validator_impl, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = validator_impl.ConvertibleValidator(w.env)
        assert [v.can_submit_order(w.order) for _ in range(3)] == [True] * 3
        kept = the_tag_drawn_again(w, keep_old)
        with pytest.raises(AttributeError, match="'type'"):
            v.can_submit_order(w.order)
        del kept


# ---------------------------------------------------------------- scenes

def scene(module, setup, change, rounds=3):
    """Verdicts and host reads of `rounds` rulings, `change`, and as many
    again, on a World prepared by `setup`."""
    w = World()
    setup(w)
    with ModuleNames(module, INSTRUMENT_TYPE=w.Types, POSITION_EFFECT=w.Effects):
        v = module.ConvertibleValidator(w.env)
        out = []
        for _ in range(rounds):
            out.append(run_ruling(v, w))
        change(w)
        for _ in range(rounds):
            out.append(run_ruling(v, w))
    return out, w.log


def run_ruling(v, w):
    try:
        return v.can_submit_order(w.order)
    except Exception as e:  # the verdict of this ruling
        return type(e).__name__


def nothing(w):
    pass


def metaclass_holds_a_plain_object(w):
    class Plain(object):
        pass

    w.Plain = Plain
    w.Meta.CONVERTIBLE = Plain()  # not a data descriptor: the class's own value wins


def its_class_gains_get_and_set(w):
    # The metatype's dict does not change, nor does its tag.
    w.Plain.__get__ = lambda descr, cls, meta=None: w.B
    w.Plain.__set__ = lambda descr, cls, value: None


SCENES = {
    "metaclass attribute becomes a data descriptor": (metaclass_holds_a_plain_object, its_class_gains_get_and_set),
}


@pytest.mark.parametrize("setup,change", list(SCENES.values()), ids=list(SCENES))
def test_a_remembered_read_follows_the_scene(setup, change):
    import taloren_mod_convertible.validator as validator
    import validator_model

    assert scene(validator, setup, change) == scene(validator_model, setup, change)
