"""Host extension interfaces; a stand-in for tests and the demo."""

import abc


class AbstractFrontendValidator(metaclass=abc.ABCMeta):
    """Checks orders before the host accepts them."""

    @abc.abstractmethod
    def can_submit_order(self, order, account=None):
        """Asked before the host accepts a new order.

        Return True to admit the order, False to refuse it.
        """
        raise NotImplementedError

    @abc.abstractmethod
    def can_cancel_order(self, order, account=None):
        """Asked before the host accepts a cancellation.

        Return True to admit the cancellation, False to refuse it.
        """
        raise NotImplementedError
