"""Stands in for the platform's analytics client, on the maintained `mixpanel` client library."""
import mixpanel as _client

# A report must never hold up the user's script for long: one short attempt per
# message instead of the library's unbounded wait and repeated retries.
REQUEST_TIMEOUT_SECONDS = 5
RETRY_LIMIT = 0


class Mixpanel(_client.Mixpanel):
    """The analytics client: `people_set` and `track` send profile updates and events."""

    def __init__(self, token, consumer=None):
        if consumer is None:
            consumer = _client.Consumer(request_timeout=REQUEST_TIMEOUT_SECONDS, retry_limit=RETRY_LIMIT)
        super().__init__(token, consumer=consumer)
