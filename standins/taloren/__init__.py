"""Stand-in of the taloren host framework, used only by tests and the demo."""

# Named by the self-check, so a stand-in is never taken for the real thing.
__standin__ = True
