"""Host instrument model; a stand-in for tests and the demo.

An Instrument wraps one dict of static data; every property reads one key
and gives None when the key is missing.
"""

import datetime

from taloren.const import INSTRUMENT_TYPE
from taloren.utils.repr import PropertyReprMeta


class instrument_property(property):
    """Marks a data field that only some instrument kinds carry (bond terms).

    Behaves exactly like ``property``; the subclass only lets callers tell
    these fields apart.
    """


def _to_datetime(value):
    # Data may arrive as datetimes, dates or "YYYY-MM-DD" / "YYYYMMDD" text.
    if value is None or isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day)
    text = str(value)
    fmt = "%Y%m%d" if len(text) == 8 else "%Y-%m-%d"
    return datetime.datetime.strptime(text, fmt)


def _field(key, doc, convert=None, default=None, kind=property):
    def fget(self):
        value = self._ins_dict.get(key, default)
        return convert(value) if convert is not None and value is not None else value

    fget.__name__ = key
    return kind(fget, doc=doc)


class Instrument(metaclass=PropertyReprMeta):
    """Static data of one tradable instrument."""

    __repr_properties__ = ("order_book_id", "symbol", "type")

    def __init__(self, dic):
        self._ins_dict = dic

    @property
    def order_book_id(self):
        """Unique id, e.g. "110001.XSHG"."""
        return self._ins_dict.get("order_book_id")

    @property
    def symbol(self):
        """Short display name."""
        return self._ins_dict.get("symbol")

    @property
    def type(self):
        """An INSTRUMENT_TYPE member (the dict may hold a member or its value)."""
        value = self._ins_dict.get("type")
        return None if value is None else INSTRUMENT_TYPE(value)

    round_lot = _field("round_lot", "Shares per lot.", default=1)
    listed_date = _field("listed_date", "Listing date (datetime).", _to_datetime)
    de_listed_date = _field("de_listed_date", "Delisting date (datetime).", _to_datetime)
    exchange = _field("exchange", "Exchange code.")
    board_type = _field("board_type", "Board within the exchange.")
    trading_code = _field("trading_code", "Code used when trading.")
    stock_code = _field("stock_code", "Underlying stock of a convertible.")
    conversion_start_date = _field(
        "conversion_start_date", "First day conversion is allowed.", _to_datetime
    )
    conversion_end_date = _field(
        "conversion_end_date", "Last day conversion is allowed.", _to_datetime
    )
    total_issue_size = _field("total_issue_size", "Total amount issued.")
    issue_price = _field("issue_price", "Issue price.")
    maturity_date = _field(
        "maturity_date", "Maturity date (datetime).", _to_datetime,
        kind=instrument_property,
    )
    par_value = _field("par_value", "Face value.", kind=instrument_property)
    coupon_rate = _field("coupon_rate", "Coupon rate.", kind=instrument_property)

    def days_from_listed(self, date):
        """Whole days from the listing date to ``date``; -1 if not listed yet."""
        listed = self.listed_date
        day = _to_datetime(date).date()
        if listed is None or day < listed.date():
            return -1
        return (day - listed.date()).days

    def listing_at(self, dt):
        """Whether the instrument is listed at ``dt``."""
        listed, de_listed = self.listed_date, self.de_listed_date
        dt = _to_datetime(dt)
        if listed is None or dt < listed:
            return False
        return de_listed is None or dt < de_listed
