"""Host enumerations; a stand-in for tests and the demo."""

import enum


class _ConstEnum(enum.Enum):
    # Short repr (INSTRUMENT_TYPE.CONVERTIBLE) keeps test failures readable.
    def __repr__(self):
        return "%s.%s" % (type(self).__name__, self.name)


class INSTRUMENT_TYPE(_ConstEnum):
    CS = "CS"  # common stock
    INDX = "INDX"
    ETF = "ETF"
    LOF = "LOF"
    FUTURE = "Future"
    OPTION = "Option"
    CONVERTIBLE = "Convertible"
    REPO = "Repo"


class POSITION_EFFECT(_ConstEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"
    EXERCISE = "EXERCISE"
    MATCH = "MATCH"


class SIDE(_ConstEnum):
    BUY = "BUY"
    SELL = "SELL"
    FINANCING = "FINANCING"
    MARGIN = "MARGIN"
    CONVERT_STOCK = "CONVERT_STOCK"


class POSITION_DIRECTION(_ConstEnum):
    LONG = "LONG"
    SHORT = "SHORT"


class ORDER_TYPE(_ConstEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"
