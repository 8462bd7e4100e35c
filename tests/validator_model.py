"""The validator written as plain Python: the twin the compiled module must match.

The differential tests run this and `taloren_mod_convertible.validator` on the
same random host objects and compare verdicts, warnings, errors and the
trace of every read, call, comparison and truth test. Its functions are
also the live reference for argument errors: they have the same names,
qualified names and signatures, and, like the class, no docstrings (the
text is the stub's alone; a test holds both to that). It lives with the
tests and is never shipped.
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
    def __init__(self, env):
        self._env = env

    @lru_cache(1024)
    def _get_put_info(self, order_book_id):
        df = peltari.convertible.get_put_info(order_book_id, "20000104", "29991231")
        if df is None or df.empty:
            return []
        put_info = []
        for t in df.itertuples():
            put_info.append((t.enrollment_start_date.to_pydatetime(), t.enrollment_end_date.to_pydatetime()))
        return put_info

    def _can_submit_exercise_order(self, order):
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
        instrument = self._env.data_proxy.instruments(order.order_book_id)
        if instrument.type != INSTRUMENT_TYPE.CONVERTIBLE:
            return True
        if order.position_effect == POSITION_EFFECT.EXERCISE:
            return self._can_submit_exercise_order(order)
        if order.position_effect == POSITION_EFFECT.OPEN:
            return self._can_submit_open_order(order)
        return True

    def can_cancel_order(self, order, account=None):
        return True
