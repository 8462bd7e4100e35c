"""Convertible bond data of the market-data client; a stand-in for tests and the demo.

``put_records`` holds the sample put windows; tests may edit it freely.
"""

import datetime

COLUMNS = ("info_date", "enrollment_start_date", "enrollment_end_date",
           "payment_date", "put_price", "put_code")
_DATE_COLUMNS = COLUMNS[:4]

put_records = {
    "110001.XSHG": [
        {"info_date": "2023-06-01", "enrollment_start_date": "2023-06-08",
         "enrollment_end_date": "2023-06-14", "payment_date": "2023-06-19",
         "put_price": 100.328, "put_code": "182001"},
        {"info_date": "2024-05-27", "enrollment_start_date": "2024-06-03",
         "enrollment_end_date": "2024-06-07", "payment_date": "2024-06-13",
         "put_price": 100.452, "put_code": "182001"},
    ],
    "128001.XSHE": [
        {"info_date": "2023-09-11", "enrollment_start_date": "2023-09-18",
         "enrollment_end_date": "2023-09-22", "payment_date": "2023-09-27",
         "put_price": 101.000, "put_code": "128001"},
    ],
    "113002.XSHG": [
        {"info_date": "2024-02-19", "enrollment_start_date": "2024-02-26",
         "enrollment_end_date": "2024-03-01", "payment_date": "2024-03-06",
         "put_price": 100.150, "put_code": "182002"},
    ],
}


def _parse_day(name, value):
    text = value if isinstance(value, str) else None
    if text is None or len(text) != 8 or not text.isdigit():
        raise ValueError("%s must be a YYYYMMDD string, got %r" % (name, value))
    try:
        return datetime.datetime.strptime(text, "%Y%m%d")
    except ValueError:
        raise ValueError("%s is not a valid date: %r" % (name, value)) from None


def get_put_info(order_book_id, start_date, end_date):
    """Put windows announced between ``start_date`` and ``end_date`` (YYYYMMDD).

    Returns None when the bond has no put records at all, else a DataFrame
    (possibly empty) with one row per window, in record order.
    """
    start = _parse_day("start_date", start_date)
    end = _parse_day("end_date", end_date)
    records = put_records.get(order_book_id)
    if not records:
        return None

    # Imported late so the rest of the stand-ins work without pandas.
    import pandas as pd

    df = pd.DataFrame([dict(r) for r in records], columns=list(COLUMNS))
    for col in _DATE_COLUMNS:
        df[col] = pd.to_datetime(df[col])
    mask = (df["info_date"] >= pd.Timestamp(start)) & (df["info_date"] <= pd.Timestamp(end))
    return df[mask].reset_index(drop=True)
