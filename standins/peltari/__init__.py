"""Stand-in of the peltari market-data client, used only by tests and the demo."""

# Named by the self-check, so a stand-in is never taken for the real thing.
__standin__ = True

from peltari import client, convertible  # noqa: F401  (peltari.client.get_client etc.)
