"""The put-registration lookup and its class-wide cache."""

import datetime

import pytest

import taloren_mod_convertible.validator as validator
import validator_model as model
from validator_doubles import (  # noqa: F401
    BOND, Boom, Call, Log, Probe, PutClient, Raise, Traced, bond, clear_put_cache, dt, host_env, put, put_frame,
    warnings,
)

C = validator.ConvertibleValidator
OTHER = "128001.XSHE"


@pytest.fixture
def client(monkeypatch):
    client = PutClient()
    monkeypatch.setattr(validator, "peltari", client)
    return client


def test_request_and_conversion(client):
    windows = [(dt(2024, 6, 3), dt(2024, 6, 7)), (dt(2022, 1, 10, 9, 30), dt(2022, 1, 14, 15)),
               (dt(2024, 6, 3), dt(2024, 6, 7))]
    client.answers[BOND] = put_frame(windows)
    result = C(host_env())._get_put_info(BOND)
    assert client.requests == [((BOND, "20000104", "29991231"), {})]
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
def test_columns_are_found_by_name(client, frame):
    client.answers[BOND] = frame()
    assert C(host_env())._get_put_info(BOND) == [(dt(2024, 6, 3), dt(2024, 6, 7))]


@pytest.mark.parametrize("answer", [None, "empty"])
def test_no_records_give_a_new_empty_list(client, answer):
    client.answers[BOND] = put_frame([]) if answer == "empty" else None
    first = C(host_env())._get_put_info(BOND)
    second = C(host_env())._get_put_info(BOND)
    assert first == second == [] and type(first) is list
    assert first is not second


def test_empty_frame_is_not_iterated(monkeypatch):
    log = Log()
    frame = Traced(log, "df", empty=True, itertuples=Call(log, "itertuples", result=[]))
    monkeypatch.setattr(validator, "peltari", Traced(log, "peltari", convertible=Traced(
        log, "convertible", get_put_info=Call(log, "get_put_info", result=frame))))
    assert C(host_env())._get_put_info(BOND) == []
    assert log.reads("df") == ["empty"]


def test_rows_are_read_start_then_end(monkeypatch):
    log = Log()
    rows = [Traced(log, "row%d" % i,
                   enrollment_start_date=Probe(log, "s%d" % i, pydatetime="S%d" % i),
                   enrollment_end_date=Probe(log, "e%d" % i, pydatetime="E%d" % i)) for i in range(2)]
    frame = Traced(log, "df", empty=Probe(log, "empty", truth=False), itertuples=Call(log, "itertuples", result=rows))
    monkeypatch.setattr(validator, "peltari", Traced(log, "peltari", convertible=Traced(
        log, "convertible", get_put_info=Call(log, "get_put_info", result=frame))))
    assert C(host_env())._get_put_info(BOND) == [("S0", "E0"), ("S1", "E1")]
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


def test_hits_return_the_same_list_without_a_request(client):
    client.answers[BOND] = put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))])
    v = C(host_env())
    first = v._get_put_info(BOND)
    assert v._get_put_info(BOND) is first
    assert C._get_put_info(v, BOND) is first
    assert len(client.requests) == 1
    info = C._get_put_info.cache_info()
    assert (info.hits, info.misses, info.currsize) == (2, 1, 1)


def test_records_added_later_are_not_seen_while_cached(client):
    v = C(host_env())
    assert v._get_put_info(BOND) == []
    client.answers[BOND] = put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))])
    assert v._get_put_info(BOND) == []
    assert C(host_env())._get_put_info(BOND) != []


def test_keys_are_instance_and_id(client):
    a, b = C(host_env()), C(host_env())
    a._get_put_info(BOND)
    b._get_put_info(BOND)
    a._get_put_info(OTHER)
    a._get_put_info(BOND)
    assert [r[0][0] for r in client.requests] == [BOND, BOND, OTHER]
    assert C._get_put_info.cache_info().currsize == 3


def test_put_orders_use_the_positional_key(client, warnings):
    # The check calls self._get_put_info(order.order_book_id): a later
    # positional call for the same bond is a hit.
    v = C(host_env([bond()], now=dt(2024, 6, 4)))
    v.can_submit_order(put())
    v.can_submit_order(put())
    v._get_put_info(BOND)
    assert len(client.requests) == 1
    assert C._get_put_info.cache_info().hits == 2


def test_entry_is_evicted_after_1024_other_keys(client):
    v = C(host_env())
    v._get_put_info(BOND)
    for i in range(1023):
        v._get_put_info(i)
    v._get_put_info(BOND)  # still held: 1024 entries fit
    assert len(client.requests) == 1024
    # Touched last, BOND is now the most recent; 1024 newer keys push it out.
    for i in range(1023, 1023 + 1024):
        v._get_put_info(i)
    assert C._get_put_info.cache_info().currsize == 1024
    v._get_put_info(BOND)
    assert len(client.requests) == 1024 + 1024 + 1
    assert client.requests[-1] == ((BOND, "20000104", "29991231"), {})


@pytest.mark.parametrize("where", ["client", "empty", "itertuples", "row attribute", "to_pydatetime"])
def test_a_raising_lookup_stores_nothing(monkeypatch, where):
    log = Log()
    boom = Boom(where)
    row = Traced(log, "row", enrollment_start_date=Probe(
        log, "start", pydatetime=Raise(boom) if where == "to_pydatetime" else dt(2024, 6, 3)),
        enrollment_end_date=Raise(boom) if where == "row attribute" else Probe(log, "end", pydatetime=dt(2024, 6, 7)))
    frame = Traced(log, "df", empty=Raise(boom) if where == "empty" else False,
                   itertuples=Call(log, "itertuples", raises=boom if where == "itertuples" else None, result=[row]))
    fetch = Call(log, "get_put_info", raises=boom if where == "client" else None, result=frame)
    monkeypatch.setattr(validator, "peltari", Traced(log, "peltari", convertible=Traced(
        log, "convertible", get_put_info=fetch)))
    v = C(host_env())
    for _ in range(2):
        with pytest.raises(Boom) as excinfo:
            v._get_put_info(BOND)
        assert excinfo.value is boom
    assert len(fetch.calls) == 2
    assert C._get_put_info.cache_info().currsize == 0


def test_row_without_a_column_raises_attribute_error(monkeypatch, client):
    client.answers[BOND] = put_frame([(dt(2024, 6, 3), dt(2024, 6, 7))])[["enrollment_start_date"]]
    monkeypatch.setattr(model, "peltari", client)
    errors = []
    for cls in (model.ConvertibleValidator, C):
        with pytest.raises(AttributeError) as excinfo:
            cls(host_env())._get_put_info(BOND)
        errors.append(str(excinfo.value))
    assert errors[1] == errors[0]
    assert C._get_put_info.cache_info().currsize == 0


def test_argument_errors_store_nothing():
    v = C(host_env())
    with pytest.raises(TypeError):
        v._get_put_info()
    with pytest.raises(TypeError):
        v._get_put_info(BOND, "extra")
    assert C._get_put_info.cache_info().currsize == 0
