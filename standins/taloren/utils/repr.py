"""Property-listing repr for host objects; a stand-in for tests and the demo."""


def _visible_properties(cls):
    attrs = {}
    # Walk from object down so the most derived definition of a name wins.
    for klass in reversed(cls.__mro__):
        attrs.update(vars(klass))
    return tuple(sorted(n for n, v in attrs.items() if isinstance(v, property)))


def _property_repr(self):
    cls = type(self)
    fields = ", ".join(
        "%s=%r" % (name, getattr(self, name)) for name in cls.__repr_properties__
    )
    return "%s(%s)" % (cls.__name__, fields)


class PropertyReprMeta(type):
    """Gives classes a ``__repr__`` showing ``ClassName(prop=value, ...)``.

    The listed names come from ``__repr_properties__``: the class's own,
    else the inherited one, else every property visible on the class.
    """

    def __init__(cls, name, bases, namespace, **kwargs):
        super().__init__(name, bases, namespace, **kwargs)
        if "__repr_properties__" not in namespace:
            inherited = getattr(cls, "__repr_properties__", None)
            cls.__repr_properties__ = (
                inherited if inherited is not None else _visible_properties(cls)
            )
        if "__repr__" not in namespace:
            cls.__repr__ = _property_repr
