"""The put-registration lookup and its class-wide cache, on the compiled
validator and on its Python twin (`validator_impl`)."""

import datetime

import pytest

from helpers import Boom, error_of
from validator_doubles import BOND, Call, Log, Probe, PutClient, Raise, Traced, bond, dt, host_env, put, put_frame

OTHER = "128001.XSHE"


@pytest.fixture
def cls(validator_impl):
    return validator_impl.ConvertibleValidator


@pytest.fixture
def put_client(monkeypatch, validator_impl):
    client = PutClient()
    monkeypatch.setattr(validator_impl, "peltari", client)
    return client


def _traced_client(module, log, monkeypatch, fetch):
    monkeypatch.setattr(module, "peltari", Traced(log, "peltari", convertible=Traced(
        log, "convertible", get_put_info=fetch)))


def test_request_and_conversion(cls, put_client):
    windows = [(dt(2024, 6, 3), dt(2024, 6, 7)), (dt(2022, 1, 10, 9, 30), dt(2022, 1, 14, 15)),
               (dt(2024, 6, 3), dt(2024, 6, 7))]
    put_client.answers[BOND] = put_frame(windows)
    result = cls(host_env())._get_put_info(BOND)
    assert put_client.requests == [((BOND, "20000104", "29991231"), {})]
    # One pair per row, in row order: not sorted, not merged, repeats kept.
    assert type(result) is list
    assert result == windows
    for pair in result:
        assert type(pair) is tuple and len(pair) == 2
        assert all(type(value) is datetime.datetime for value in pair)


@pytest.mark.parametrize("frame", [
    lambda: put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))], extra_columns=False),
    lambda: put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))]).iloc[:, ::-1],
    lambda: put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))]).set_index("put_price"),
], ids=["only the two columns", "columns reversed", "other index"])
def test_columns_are_found_by_name(cls, put_client, frame):
    put_client.answers[BOND] = frame()
    assert cls(host_env())._get_put_info(BOND) == [(dt(2024, 6, 3), dt(2024, 6, 7))]


@pytest.mark.parametrize("answer", [None, "empty"])
def test_no_records_give_a_new_empty_list(cls, put_client, answer):
    put_client.answers[BOND] = put_frame([]) if answer == "empty" else None
    first = cls(host_env())._get_put_info(BOND)
    second = cls(host_env())._get_put_info(BOND)
    assert first == second == [] and type(first) is list
    assert first is not second


def test_empty_frame_is_not_iterated(validator_impl, cls, monkeypatch):
    log = Log()
    frame = Traced(log, "df", empty=True, itertuples=Call(log, "itertuples", result=[]))
    _traced_client(validator_impl, log, monkeypatch, Call(log, "get_put_info", result=frame))
    assert cls(host_env())._get_put_info(BOND) == []
    assert log.reads("df") == ["empty"]


def test_rows_are_read_start_then_end(validator_impl, cls, monkeypatch):
    log = Log()
    rows = [Traced(log, "row%d" % i,
                   enrollment_start_date=Probe(log, "s%d" % i, pydatetime="S%d" % i),
                   enrollment_end_date=Probe(log, "e%d" % i, pydatetime="E%d" % i)) for i in range(2)]
    frame = Traced(log, "df", empty=Probe(log, "empty", truth=False), itertuples=Call(log, "itertuples", result=rows))
    _traced_client(validator_impl, log, monkeypatch, Call(log, "get_put_info", result=frame))
    assert cls(host_env())._get_put_info(BOND) == [("S0", "E0"), ("S1", "E1")]
    assert log == [
        ("get", "peltari", "convertible"), ("get", "convertible", "get_put_info"),
        ("call", "get_put_info", (BOND, "20000104", "29991231"), {}),
        ("get", "df", "empty"), ("bool", "empty"), ("get", "df", "itertuples"), ("call", "itertuples", (), {}),
        ("get", "row0", "enrollment_start_date"), ("call", "s0.to_pydatetime", (), {}),
        ("get", "row0", "enrollment_end_date"), ("call", "e0.to_pydatetime", (), {}),
        ("get", "row1", "enrollment_start_date"), ("call", "s1.to_pydatetime", (), {}),
        ("get", "row1", "enrollment_end_date"), ("call", "e1.to_pydatetime", (), {}),
    ]


# ---------------------------------------------------------------- the cache


def test_hits_return_the_same_list_without_a_request(cls, put_client):
    put_client.answers[BOND] = put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))])
    v = cls(host_env())
    first = v._get_put_info(BOND)
    assert v._get_put_info(BOND) is first
    assert cls._get_put_info(v, BOND) is first
    assert len(put_client.requests) == 1
    info = cls._get_put_info.cache_info()
    assert (info.hits, info.misses, info.currsize) == (2, 1, 1)


def test_records_added_later_are_not_seen_while_cached(cls, put_client):
    v = cls(host_env())
    assert v._get_put_info(BOND) == []
    put_client.answers[BOND] = put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))])
    assert v._get_put_info(BOND) == []
    assert cls(host_env())._get_put_info(BOND) != []


def test_keys_are_instance_and_id(cls, put_client):
    a, b = cls(host_env()), cls(host_env())
    a._get_put_info(BOND)
    b._get_put_info(BOND)
    a._get_put_info(OTHER)
    a._get_put_info(BOND)
    assert [r[0][0] for r in put_client.requests] == [BOND, BOND, OTHER]
    assert cls._get_put_info.cache_info().currsize == 3


def test_put_orders_use_the_positional_key(cls, put_client, user_log):
    # The check calls self._get_put_info(order.order_book_id): a later
    # positional call for the same bond is a hit.
    v = cls(host_env([bond()], now=dt(2024, 6, 4)))
    v.can_submit_order(put())
    v.can_submit_order(put())
    v._get_put_info(BOND)
    assert len(put_client.requests) == 1
    assert cls._get_put_info.cache_info().hits == 2


def test_entry_is_evicted_after_1024_other_keys(cls, put_client):
    # 1024 entries for the whole class: another instance's lookups push one out.
    v, other = cls(host_env()), cls(host_env())
    v._get_put_info(BOND)
    for i in range(1023):
        other._get_put_info(i)
    v._get_put_info(BOND)  # still held: 1024 entries fit
    assert len(put_client.requests) == 1024
    # Touched last, BOND is now the most recent; 1024 newer keys push it out.
    for i in range(1023, 1023 + 1024):
        other._get_put_info(i)
    assert cls._get_put_info.cache_info().currsize == 1024
    v._get_put_info(BOND)
    assert len(put_client.requests) == 1024 + 1024 + 1
    assert put_client.requests[-1] == ((BOND, "20000104", "29991231"), {})


class OrderBookId(str):
    """An id equal to a plain one but of another type."""


def test_equal_ids_of_other_types_share_an_entry(cls, put_client, user_log):
    # The keys are untyped: a put order whose id is a str subclass finds the
    # windows cached for the plain id, and 1.0 those of 1.
    v = cls(host_env([bond()], now=dt(2024, 6, 4)))
    first = v._get_put_info(BOND)
    v.can_submit_order(put(order_book_id=OrderBookId(BOND)))
    assert v._get_put_info(1) is v._get_put_info(1.0)
    assert v._get_put_info(OrderBookId(BOND)) is first
    assert [r[0][0] for r in put_client.requests] == [BOND, 1]


class RowsThenRaise(object):
    """The rows of itertuples(), whose iterator fails after the given ones."""

    def __init__(self, rows, exc):
        self.rows, self.exc = rows, exc

    def __iter__(self):
        for row in self.rows:
            yield row
        raise self.exc


@pytest.mark.parametrize("where", ["client", "empty", "itertuples", "rows iterator", "row attribute", "to_pydatetime"])
def test_a_raising_lookup_stores_nothing(validator_impl, cls, monkeypatch, where):
    log = Log()
    boom = Boom(where)
    row = Traced(log, "row", enrollment_start_date=Probe(
        log, "start", pydatetime=Raise(boom) if where == "to_pydatetime" else dt(2024, 6, 3)),
        enrollment_end_date=Raise(boom) if where == "row attribute" else Probe(log, "end", pydatetime=dt(2024, 6, 7)))
    frame = Traced(log, "df", empty=Raise(boom) if where == "empty" else False,
                   itertuples=Call(log, "itertuples", raises=boom if where == "itertuples" else None,
                                   result=RowsThenRaise([row], boom) if where == "rows iterator" else [row]))
    fetch = Call(log, "get_put_info", raises=boom if where == "client" else None, result=frame)
    _traced_client(validator_impl, log, monkeypatch, fetch)
    v = cls(host_env())
    for _ in range(2):
        with pytest.raises(Boom) as excinfo:
            v._get_put_info(BOND)
        assert excinfo.value is boom
    assert len(fetch.calls) == 2
    assert cls._get_put_info.cache_info().currsize == 0
    # The function itself, without the cache (which drops any answer given
    # with an error set), raises the same.
    with pytest.raises(Boom) as excinfo:
        cls._get_put_info.__wrapped__(v, BOND)
    assert excinfo.value is boom


def test_row_without_a_column_raises_attribute_error(cls, put_client):
    frame = put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))])[["enrollment_start_date"]]
    put_client.answers[BOND] = frame
    expected = error_of(getattr, next(frame.itertuples()), "enrollment_end_date")
    assert error_of(cls(host_env())._get_put_info, BOND) == expected
    assert cls._get_put_info.cache_info().currsize == 0


def test_argument_errors_store_nothing(cls):
    v = cls(host_env())
    with pytest.raises(TypeError):
        v._get_put_info()
    with pytest.raises(TypeError):
        v._get_put_info(BOND, "extra")
    assert cls._get_put_info.cache_info().currsize == 0
