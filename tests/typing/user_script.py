"""Start-up code written the README's way, for ``mypy --strict`` (.ci/deploy-checks).

It is checked, never run: ``host`` and ``data_source`` stand for a deployment's
own objects. The lines marked ``type: ignore`` are misuses the stubs must
reject; under ``--strict`` an ignore that is no longer needed is an error too.
"""

import datetime
from typing import Dict, List, Optional, Protocol

from taloren.data.base_data_source.storages import AbstractDayBarStore, AbstractInstrumentStore
from taloren.interface import AbstractFrontendValidator

from taloren_mod_convertible import dummy, validator


class Host(Protocol):
    def add_frontend_validator(self, validator: AbstractFrontendValidator) -> None: ...


class DataSource(Protocol):
    def set_instrument_store(self, store: AbstractInstrumentStore) -> None: ...

    def set_day_bar_store(self, store: AbstractDayBarStore) -> None: ...


CONVERSION_PRICES: Dict[str, float] = {"110001.XSHG": 10.52, "128001.XSHE": 7.18}


def lookup(order_book_id: str, date: datetime.date) -> Optional[float]:
    return CONVERSION_PRICES.get(order_book_id)


def start_up(host: Host, data_source: DataSource, env: object, bond_data: bool) -> validator.ConvertibleValidator:
    dummy.PERMISSION_ERROR = PermissionError("convertible bonds are not covered by your data licence")
    validator.get_conversion_price = lookup
    front_end = validator.ConvertibleValidator(env)
    host.add_frontend_validator(front_end)
    if not bond_data:
        data_source.set_instrument_store(dummy.DummyInstrumentStore())
        data_source.set_day_bar_store(dummy.DummyDayBarStore())
    return front_end


def admitted(front_end: validator.ConvertibleValidator, order: object) -> bool:
    return front_end.can_submit_order(order) and front_end.can_cancel_order(order, account=None)


def clear_put_windows() -> int:
    """Forget every cached put window; answer how many entries there were."""
    held = validator.ConvertibleValidator._get_put_info.cache_info().currsize
    validator.ConvertibleValidator._get_put_info.cache_clear()
    return held


def placeholder_ids() -> List[str]:
    return [str(ins.order_book_id) for ins in dummy.DummyInstrumentStore().get_all_instruments()]


def misuses(front_end: validator.ConvertibleValidator) -> None:
    dummy.PERMISSION_ERROR = "no licence"  # type: ignore[assignment]
    validator.get_conversion_price = len  # type: ignore[assignment]
    validator.ConvertibleValidator()  # type: ignore[call-arg]
    validator.ConvertibleValidator._get_put_info.cache_clear(True)  # type: ignore[call-arg]
    front_end.can_submit_order(None).upper()  # type: ignore[attr-defined]
    dummy.DummyInstrument(order_book_id=110001)  # type: ignore[arg-type]
