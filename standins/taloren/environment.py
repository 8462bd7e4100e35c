"""Host run-time environment; a stand-in for tests and the demo."""


class Environment(object):
    """Shared state of a run; the latest one created is the current one."""

    _instance = None

    def __init__(self, data_proxy=None, portfolio=None, calendar_dt=None):
        self.data_proxy = data_proxy
        self.portfolio = portfolio
        self.calendar_dt = calendar_dt
        Environment._instance = self

    @classmethod
    def get_instance(cls):
        """Return the last Environment created."""
        if Environment._instance is None:
            raise RuntimeError("no Environment has been created")
        return Environment._instance
