"""Stand-in of the taloren host framework, used only by tests and the demo."""
