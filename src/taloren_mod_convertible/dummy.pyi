# Types of the compiled module.
from typing import Any, Generator, NoReturn, Optional, Type, Union

from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
from taloren.model.instrument import Instrument
from taloren.utils.repr import PropertyReprMeta

PERMISSION_ERROR: Optional[Union[BaseException, Type[BaseException]]]

def raise_error(*_: Any, **__: Any) -> NoReturn: ...

class DummyDayBarStore(AbstractDayBarStore):
    def get_bars(*_: Any, **__: Any) -> NoReturn: ...

class DummyInstrumentMeta(PropertyReprMeta):
    def __new__(mcs, *args: Any, **kwargs: Any) -> Any: ...

class DummyInstrument(Instrument, metaclass=DummyInstrumentMeta):
    def __init__(self, order_book_id: str) -> None: ...
    @property
    def type(self) -> Any: ...

class DummyInstrumentStore(AbstractInstrumentStore):
    def get_all_instruments(self) -> Generator[DummyInstrument, None, None]: ...
