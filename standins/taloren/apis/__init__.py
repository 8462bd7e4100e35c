"""Stand-in of the host's user APIs, for tests and the demo."""
