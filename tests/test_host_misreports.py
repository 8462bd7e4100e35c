"""Host functions that misreport: NULL without an exception, or a result with
an exception set.

A Python function cannot do that by itself, but C code can give it another
vectorcall (PyFunction_SetVectorcall from 3.12, a write to the field before).
Python checks what such a function returns wherever it calls it, and raises
SystemError naming the function; the modules must raise the same, not take
the NULL for an ending listing, blame the ruling, or use the result.

Each scene runs over both implementations with one host function, made for
the scene and misreporting in one of the two ways; the error raised (type,
message, cause) must be the twin's. On 3.11 a call in a Python body runs a
Python function's frame whatever its vectorcall says, so there only what C
calls misreports (a property's getter), and the rest runs as written.
"""

import ctypes
import sys
import types

import pytest

from taloren.const import INSTRUMENT_TYPE
from taloren.data.data_proxy import DataProxy
from taloren.environment import Environment
from taloren.model.instrument import Instrument
from taloren.portfolio import Portfolio

import dummy_doubles
import validator_doubles
from validator_doubles import BOND, PutClient, WarningLog, buy_open, conversion, dt, put, put_frame

try:
    import _testcapi
except ImportError:  # Debian ships it apart from the interpreter
    _testcapi = None

# A debug build of CPython stops the process at a misreport it catches, by
# design (_Py_CheckFunctionResult's Py_FatalError), so the twin cannot be asked.
pytestmark = pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                                reason="a debug CPython aborts at a function that misreports")

INSIDE = dt(2024, 6, 3, 10, 0)
PERIOD = {"conversion_start_date": dt(2024, 1, 2), "conversion_end_date": dt(2024, 12, 31)}
LATER = dt(2025, 6, 3, 10, 0)  # outside the conversion period: a refusal, with its warning

# ---------------------------------------------------------------- misreporting vectorcalls

KEPT = []  # every C callback installed: a function may outlive its test
Vectorcall = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)


def null_without_error():
    callback = Vectorcall(lambda *args: None)  # 0, that is NULL, and no exception
    KEPT.append(callback)
    return ctypes.cast(callback, ctypes.c_void_p).value


def result_with_error():
    # The C function of _testcapi.return_result_with_error (None with
    # ValueError set), read from its method definition. Called as a
    # vectorcall it takes the callable for its module and ignores the rest.
    builtin = _testcapi.return_result_with_error
    word = ctypes.sizeof(ctypes.c_void_p)
    method_def = ctypes.c_void_p.from_address(id(builtin) + 2 * word).value  # after the object header
    return ctypes.c_void_p.from_address(method_def + word).value  # after ml_name


MISREPORTS = {"NULL without an exception": null_without_error, "a result with an exception set": result_with_error}


def misreporting(function, how):
    """`function`, which from now on answers as `how` says."""
    address = MISREPORTS[how]()
    if sys.version_info >= (3, 12):
        set_vectorcall = ctypes.pythonapi.PyFunction_SetVectorcall
        set_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p]
        set_vectorcall.restype = None
        set_vectorcall(function, address)
    else:
        own = ctypes.cast(ctypes.pythonapi._PyFunction_Vectorcall, ctypes.c_void_p).value
        fields = (ctypes.c_void_p * (type(function).__basicsize__ // ctypes.sizeof(ctypes.c_void_p))).from_address(
            id(function))
        fields[list(fields).index(own)] = address
    return function


# 3.11's CALL pushes a Python function's frame without looking at its
# vectorcall; 3.12 looks, and 3.8 to 3.10 always call through it.
CALLS_RUN_THE_FRAME = sys.version_info[:2] == (3, 11)


def outcome(call):
    try:
        return ("returned", call())
    except BaseException as e:
        return ("raised", type(e).__name__, str(e), type(e.__cause__).__name__)


# ---------------------------------------------------------------- the validator's host


def validator_scene(function_name, monkeypatch):
    """(the host function, the ruling that calls it) for a scene of the validator."""

    class Proxy(DataProxy):
        def instruments(self, *args):
            return DataProxy.instruments(self, *args)

    class Folio(Portfolio):
        def get_position(self, *args):
            return Portfolio.get_position(self, *args)

    class Log(WarningLog):
        def warning(self, *args):
            WarningLog.warning(self, *args)

    class Client(PutClient):
        def get_put_info(self, *args):
            return PutClient.get_put_info(self, *args)

    def type_getter(self, *args):
        return INSTRUMENT_TYPE.CONVERTIBLE

    class Bond(Instrument):
        type = property(type_getter)

    def isnull(*args):
        return False

    def get_conversion_price(*args):
        return 1

    functions = {
        "instruments": Proxy.instruments,
        "the type property's getter": type_getter,
        "get_position": Folio.get_position,
        "user_system_log.warning": Log.warning,
        "get_conversion_price": get_conversion_price,
        "peltari.convertible.get_put_info": Client.get_put_info,
        "pd.isnull": isnull,
    }
    data = dict(PERIOD, order_book_id=BOND, symbol="bond", type=INSTRUMENT_TYPE.CONVERTIBLE, total_issue_size=500,
                issue_price=100)
    ins = (Bond if function_name == "the type property's getter" else Instrument)(data)
    now = LATER if function_name == "user_system_log.warning" else INSIDE
    env = Environment(Proxy([ins]), Folio(), now)
    order = {"get_position": buy_open, "pd.isnull": buy_open, "peltari.convertible.get_put_info": put}.get(
        function_name, conversion)()
    for module in validator_doubles.BOTH:
        monkeypatch.setattr(module, "user_system_log", Log())
        monkeypatch.setattr(module, "get_conversion_price", get_conversion_price)
        monkeypatch.setattr(module, "peltari", Client({BOND: put_frame([(INSIDE, INSIDE)])}))
        monkeypatch.setattr(module, "pd", types.SimpleNamespace(isnull=isnull))
    return functions[function_name], lambda module: module.ConvertibleValidator(env).can_submit_order(order)


VALIDATOR_FUNCTIONS = ["instruments", "the type property's getter", "get_position", "user_system_log.warning",
                       "get_conversion_price", "peltari.convertible.get_put_info", "pd.isnull"]


def needs_testcapi(how):
    if how == "a result with an exception set" and not hasattr(_testcapi, "return_result_with_error"):
        pytest.skip("this CPython has no _testcapi.return_result_with_error")


@pytest.mark.parametrize("how", list(MISREPORTS))
@pytest.mark.parametrize("function_name", VALIDATOR_FUNCTIONS)
def test_a_ruling_raises_what_python_raises_for_a_misreporting_host_function(monkeypatch, function_name, how):
    needs_testcapi(how)
    function, ruling = validator_scene(function_name, monkeypatch)
    # As built, the scene calls the function and rules: a refusal where the warning is the function.
    ruled = ("returned", function_name != "user_system_log.warning")
    assert [outcome(lambda: ruling(module)) for module in validator_doubles.BOTH] == [ruled] * 2
    misreporting(function, how)
    compiled, model = [outcome(lambda: ruling(module)) for module in validator_doubles.BOTH]
    assert compiled == model
    if CALLS_RUN_THE_FRAME and function_name != "the type property's getter":
        assert compiled == ruled
    else:
        assert compiled[:2] == ("raised", "SystemError") and repr(function) in compiled[2]


# ---------------------------------------------------------------- the placeholder store's client


def client_functions():
    """A client module whose get_client and execute are functions of their own."""

    class Client(object):
        def execute(self, *args):
            return list(dummy_doubles.IDS)

    client = Client()

    def get_client(*args):
        return client

    module = types.SimpleNamespace(client=types.SimpleNamespace(get_client=get_client))
    return module, {"get_client": get_client, "execute": Client.execute}


@pytest.mark.parametrize("how", list(MISREPORTS))
@pytest.mark.parametrize("function_name", ["get_client", "execute"])
def test_a_listing_raises_what_python_raises_for_a_misreporting_client(monkeypatch, function_name, how):
    needs_testcapi(how)
    module, functions = client_functions()
    for impl in dummy_doubles.BOTH:
        monkeypatch.setattr(impl, "peltari", module)
    listing = [lambda impl=impl: dummy_doubles.ids_of(dummy_doubles.generator_of(impl)) for impl in dummy_doubles.BOTH]
    listed = ("returned", list(dummy_doubles.IDS))
    assert [outcome(list_them) for list_them in listing] == [listed] * 2
    function = misreporting(functions[function_name], how)
    compiled, model = [outcome(list_them) for list_them in listing]
    assert compiled == model
    if CALLS_RUN_THE_FRAME:
        assert compiled == listed
    else:
        assert compiled[:2] == ("raised", "SystemError") and repr(function) in compiled[2]
