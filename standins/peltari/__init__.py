"""Stand-in of the peltari market-data client, used only by tests and the demo."""

from peltari import client, convertible  # noqa: F401  (peltari.client.get_client etc.)
