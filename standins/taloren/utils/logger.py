"""Host loggers; a stand-in for tests and the demo.

``user_system_log`` is what the user sees; ``system_log`` is for host
internals.
"""

import logging
import sys


class _StderrHandler(logging.StreamHandler):
    """Writes to the current sys.stderr, so captured output still sees it."""

    def __init__(self):
        logging.Handler.__init__(self)

    @property
    def stream(self):
        return sys.stderr


user_system_log = logging.getLogger("taloren.user_system")
user_system_log.propagate = False
# Marked by attribute, not class, so a module reload still finds it.
if not any(getattr(h, "_taloren_user", False) for h in user_system_log.handlers):
    _handler = _StderrHandler()
    _handler._taloren_user = True
    # %(levelname)s renders as "WARNING" for warnings, the usual case here.
    _handler.setFormatter(logging.Formatter("[user] %(levelname)s: %(message)s"))
    user_system_log.addHandler(_handler)

system_log = logging.getLogger("taloren.system")
