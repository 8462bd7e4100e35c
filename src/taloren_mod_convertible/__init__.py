"""Convertible bonds for the taloren trading framework.

Two compiled modules, imported by the package's start-up code:

- ``taloren_mod_convertible.validator``: ``ConvertibleValidator``, a front-end
  validator that rules on conversions, puts and opening orders.
- ``taloren_mod_convertible.dummy``: placeholders that answer convertible-bond
  orders and data with a permission error.

Importing this package imports neither of them and has no side effect.
"""

__version__ = "0.1.0"
