"""Stand-in of the host's data layer, for tests and the demo."""
