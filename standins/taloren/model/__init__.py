"""Stand-in of the host's model objects, for tests and the demo."""
