"""The validator written as plain Python: the twin the compiled module must match.

The differential tests run this and `taloren_mod_convertible.validator` on the
same random host objects and compare verdicts, warnings, errors and the
trace of every read, call, comparison and truth test. Its functions are
also the live reference for argument errors: they have the same names,
qualified names, signatures and docstrings (the stub's, which a test holds
both to). It lives with the tests and is never shipped.
"""

from functools import lru_cache
from typing import List, Tuple  # noqa: F401  (bound as the module binds them)
from datetime import datetime  # noqa: F401

import pandas as pd
import peltari
from taloren.interface import AbstractFrontendValidator
from taloren.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from taloren.utils.logger import user_system_log

from taloren_mod_convertible.data import Instrument, get_conversion_price  # noqa: F401


class ConvertibleValidator(AbstractFrontendValidator):
    """The host's front-end validator for orders on convertible bonds.

    Orders on other instruments, and all cancellations, are admitted. For a
    convertible bond it refuses, with one warning on ``user_system_log``, a
    conversion outside the conversion period or without a conversion price, a
    put outside every put-registration window, and an opening order that would
    take the position past the number of bonds issued.
    """

    def __init__(self, env):
        """Keep the host's environment ``env``; nothing is read or checked yet."""
        self._env = env

    @lru_cache(1024)
    def _get_put_info(self, order_book_id):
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
        df = peltari.convertible.get_put_info(order_book_id, "20000104", "29991231")
        if df is None or df.empty:
            return []
        put_info = []
        for t in df.itertuples():
            put_info.append((t.enrollment_start_date.to_pydatetime(), t.enrollment_end_date.to_pydatetime()))
        return put_info

    def _can_submit_exercise_order(self, order):
        """The ruling on an exercise order: a conversion into stock, or a put back to the issuer.

        A conversion (side ``SIDE.CONVERT_STOCK``) is admitted when the bond has
        both conversion dates, ``get_conversion_price`` answers a true value for
        today, and ``env.calendar_dt`` lies within the period, ends included.
        Any other side is a put, admitted when ``env.calendar_dt`` lies within a
        put-registration window of ``_get_put_info``. A refusal writes one
        warning and gives ``False``.
        """
        if order.side == SIDE.CONVERT_STOCK:
            ins = self._env.data_proxy.instruments(order.order_book_id)
            if not (ins.conversion_start_date and ins.conversion_end_date
                    and get_conversion_price(order.order_book_id, self._env.calendar_dt.date())):
                user_system_log.warning("转股失败，无法获取 {} 的转股价格".format(order.order_book_id))
                return False
            if ins.conversion_start_date <= self._env.calendar_dt <= ins.conversion_end_date:
                return True
            user_system_log.warning("转股失败，当前日期 {} 不在 {} 的转股期内，转股期为 {} 至 {}".format(
                self._env.calendar_dt.date(), order.order_book_id,
                ins.conversion_start_date.date(), ins.conversion_end_date.date()))
            return False

        for enrollment_start_date, enrollment_end_date in self._get_put_info(order.order_book_id):
            if enrollment_start_date <= self._env.calendar_dt <= enrollment_end_date:
                return True
        user_system_log.warning("回售失败，当前时间不在可转债 {} 回售登记日期范围内".format(order.order_book_id))
        return False

    def _can_submit_open_order(self, order):
        """The ruling on an opening order: the issue-size limit.

        Refused, with one warning, when the position held plus the order's
        quantity exceeds ``total_issue_size / issue_price``; admitted when the
        issue size is missing (``None``, NaN) or the issue price is false.
        """
        position = self._env.portfolio.get_position(order.order_book_id, order.position_direction)
        instrument = self._env.data_proxy.instruments(order.order_book_id)
        if pd.isnull(instrument.total_issue_size):
            return True
        if not instrument.issue_price:
            return True
        if instrument.total_issue_size / instrument.issue_price - order.quantity - position.quantity < 0:
            user_system_log.warning("订单创建失败：持仓数量 {} 接近 {} 债券发行总额上限 {}".format(
                position.quantity, order.order_book_id, instrument.total_issue_size))
            return False
        return True

    def can_submit_order(self, order, account=None):
        """Asked by the host before it accepts ``order``: ``True`` admits it, ``False`` refuses it.

        Orders on other instruments are admitted without further reads. On a
        convertible bond an exercise order goes to
        ``_can_submit_exercise_order``, an opening order to
        ``_can_submit_open_order``, and any other order is admitted. ``account``
        is never read. Whatever the host, the data client or pandas raises
        reaches the caller unchanged.
        """
        instrument = self._env.data_proxy.instruments(order.order_book_id)
        if instrument.type != INSTRUMENT_TYPE.CONVERTIBLE:
            return True
        if order.position_effect == POSITION_EFFECT.EXERCISE:
            return self._can_submit_exercise_order(order)
        if order.position_effect == POSITION_EFFECT.OPEN:
            return self._can_submit_open_order(order)
        return True

    def can_cancel_order(self, order, account=None):
        """Asked by the host before it accepts a cancellation: always ``True``."""
        return True
