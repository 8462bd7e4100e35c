"""The front-end validator for orders on convertible bonds.

Importing the module binds the names below and builds ``ConvertibleValidator``;
it registers nothing with the host, fetches nothing and writes nothing.

Every module-level name is looked up when a call runs, so rebinding one (the
start-up code rebinding ``get_conversion_price``, a test monkeypatching
``peltari``) changes every later call.

Host objects are typed loosely (``Any``): the validator reads only a few of
their attributes, and hosts hand over properties and objects of their own.
"""

import datetime as _dt
import functools as _functools
import logging as _logging
import typing as _typing
from typing import Any, Optional

import pandas as _pandas
import peltari as _peltari
import taloren.const as _const
import taloren.interface as _interface
import taloren.model.instrument as _instrument

lru_cache = _functools.lru_cache
"""``functools.lru_cache``, which wrapped ``ConvertibleValidator._get_put_info`` when the class was built."""

List = _typing.List
"""``typing.List``; bound by the import and read by nothing."""

Tuple = _typing.Tuple
"""``typing.Tuple``; bound by the import and read by nothing."""

datetime = _dt.datetime
"""The class ``datetime.datetime``; bound by the import and read by nothing."""

pd = _pandas
"""pandas; its ``isnull`` tells an opening order whether the bond's issue size is missing."""

peltari = _peltari
"""The market-data client; ``peltari.convertible.get_put_info`` answers the put-registration windows."""

AbstractFrontendValidator = _interface.AbstractFrontendValidator
"""The host's validator interface, the sole base of ``ConvertibleValidator``."""

INSTRUMENT_TYPE = _const.INSTRUMENT_TYPE
"""The host's instrument types; only orders whose instrument is ``CONVERTIBLE`` are judged."""

POSITION_EFFECT = _const.POSITION_EFFECT
"""The host's position effects; ``EXERCISE`` and ``OPEN`` orders are judged, others admitted."""

SIDE = _const.SIDE
"""The host's order sides; an exercise order on ``CONVERT_STOCK`` is a conversion, any other a put."""

user_system_log: _logging.Logger
"""The host's user log: every refusal calls its ``warning`` once, with the reason."""

Instrument = _instrument.Instrument
"""The instrument model, taken from ``taloren_mod_convertible.data``; read by nothing."""

def get_conversion_price(order_book_id: str, date: _dt.date) -> Any:
    """The bond's conversion price on ``date``, or a false value when none is on record.

    Taken from ``taloren_mod_convertible.data`` at import. Rebind this name to
    connect a deployment's prices: a conversion is refused while it answers a
    false value (``None``, ``0``).
    """

_PutWindows = _typing.List[_typing.Tuple[_dt.datetime, _dt.datetime]]

class ConvertibleValidator(AbstractFrontendValidator):
    """The host's front-end validator for orders on convertible bonds.

    Orders on other instruments, and all cancellations, are admitted. For a
    convertible bond it refuses, with one warning on ``user_system_log``, a
    conversion outside the conversion period or without a conversion price, a
    put outside every put-registration window, and an opening order that would
    take the position past the number of bonds issued.
    """

    _env: Any
    """The host's environment given to the constructor: ``data_proxy``, ``portfolio``, ``calendar_dt``."""

    def __init__(self, env: Any) -> None:
        """Keep the host's environment ``env``; nothing is read or checked yet."""

    # What functools.lru_cache makes of any function: called through an
    # instance, it takes the order book id.
    _get_put_info: _functools._lru_cache_wrapper[_PutWindows]
    """The bond's put-registration windows, ``(enrollment_start_date, enrollment_end_date)`` pairs.

    Called as ``self._get_put_info(order_book_id)``. One request to
    ``peltari.convertible.get_put_info`` for the period 20000104 to 29991231,
    in the client's row order; an empty list when the client has no record.
    Cached by ``functools.lru_cache(1024)``, one cache for the whole class,
    keyed by (validator, ``order_book_id``): repeated calls return the same
    list, a call that raises stores nothing.

    The cache holds its keys, so a validator stays alive while one of its
    entries remains. ``ConvertibleValidator._get_put_info.cache_clear()`` drops
    every entry (windows are then fetched anew, and validators no longer in
    use can be freed); ``cache_info()`` shows hits, misses and size.
    """

    def _can_submit_exercise_order(self, order: Any) -> bool:
        """The ruling on an exercise order: a conversion into stock, or a put back to the issuer.

        A conversion (side ``SIDE.CONVERT_STOCK``) is admitted when the bond has
        both conversion dates, ``get_conversion_price`` answers a true value for
        today, and ``env.calendar_dt`` lies within the period, ends included.
        Any other side is a put, admitted when ``env.calendar_dt`` lies within a
        put-registration window of ``_get_put_info``. A refusal writes one
        warning and gives ``False``.
        """

    def _can_submit_open_order(self, order: Any) -> bool:
        """The ruling on an opening order: the issue-size limit.

        Refused, with one warning, when the position held plus the order's
        quantity exceeds ``total_issue_size / issue_price``; admitted when the
        issue size is missing (``None``, NaN) or the issue price is false.
        """

    def can_submit_order(self, order: Any, account: Optional[Any] = None) -> bool:
        """Asked by the host before it accepts ``order``: ``True`` admits it, ``False`` refuses it.

        Orders on other instruments are admitted without further reads. On a
        convertible bond an exercise order goes to
        ``_can_submit_exercise_order``, an opening order to
        ``_can_submit_open_order``, and any other order is admitted. ``account``
        is never read. Whatever the host, the data client or pandas raises
        reaches the caller unchanged.
        """

    def can_cancel_order(self, order: Any, account: Optional[Any] = None) -> bool:
        """Asked by the host before it accepts a cancellation: always ``True``."""
