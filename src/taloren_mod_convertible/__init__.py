"""Convertible bonds for the taloren trading framework.

Two compiled modules, imported by the package's start-up code:

- ``taloren_mod_convertible.validator``: ``ConvertibleValidator``, a front-end
  validator that rules on conversions, puts and opening orders.
- ``taloren_mod_convertible.dummy``: placeholders that answer convertible-bond
  orders and data with a permission error.

Importing this package imports neither of them and has no side effect.
"""

# The version as written: the next release's, with .dev0 while the changelog
# says Unreleased. A build adds the commit it came from (see _build_info).
__version__ = "0.2.0.dev0"

try:
    from taloren_mod_convertible._build_info import version as __version__  # noqa: F401 (replaces the above)
except ImportError:  # the source tree itself, never built
    pass
