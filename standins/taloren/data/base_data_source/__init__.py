"""Stand-in of the host's base data source, for tests and the demo."""
