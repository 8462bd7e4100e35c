"""Market-data client connection; a stand-in for tests and the demo.

``convertible_ids`` and ``calls`` are module-level so tests can set the
answer and inspect the requests.
"""

from peltari import convertible

# Every bond with put records, plus one that has none.
convertible_ids = list(convertible.put_records) + ["123001.XSHE"]

calls = []


class Client(object):
    """Answers the few requests the plug-in makes."""

    def execute(self, method, *args, **kwargs):
        calls.append((method, args))
        if method == "__internal__get_instrument_list":
            return self._instrument_list(*args, **kwargs)
        raise ValueError("unsupported method: %r" % (method,))

    @staticmethod
    def _instrument_list(kind):
        return list(convertible_ids) if kind == "Convertible" else []


_client = Client()


def get_client():
    """Return the shared Client."""
    return _client
