"""Stand-in of the host's utilities, for tests and the demo."""
