"""Stands in for the platform's analytics client, on the maintained `mixpanel` client library."""
import functools
import threading

import mixpanel as _client

# A report must never hold up the user's script for long: one short attempt per
# message instead of the library's unbounded wait and repeated retries.
REQUEST_TIMEOUT_SECONDS = 5
RETRY_LIMIT = 0


class Mixpanel(_client.Mixpanel):
    """The analytics client: `people_set` and `track` send profile updates and events.

    Without a `consumer`, each message is sent at once by a `Consumer` in one attempt
    that REQUEST_TIMEOUT_SECONDS bounds whole; a failed or timed-out attempt raises
    `MixpanelException` and the message is dropped.
    """

    def __init__(self, token, consumer=None):
        if consumer is None:
            consumer = Consumer(request_timeout=REQUEST_TIMEOUT_SECONDS, retry_limit=RETRY_LIMIT)
        super().__init__(token, consumer=consumer)


class Consumer(_client.Consumer):
    """Sends each message at once, as the library's `Consumer` does, in one attempt that
    its `request_timeout` bounds whole: name lookup, connect and every read and write.

    The attempt runs on a daemon thread, "analytics-report", that the caller waits for
    at most `request_timeout` seconds (None: no bound, and no thread); one that runs out
    raises `MixpanelException` and its message is dropped. While any attempt of the
    process given up on this way is still running (a name lookup that never answers, a
    peer that drips), every new message is dropped at once with `MixpanelException` and
    starts no thread, so stuck threads never pile up; the interpreter does not wait for
    them at exit. An attempt given up on may still reach the service when it ends.
    """

    def send(self, endpoint, json_message, api_key=None, api_secret=None):
        send = functools.partial(super().send, endpoint, json_message, api_key, api_secret)
        bounded_attempt(send, self._request_timeout)


# Attempts whose caller stopped waiting and that have not ended yet.
_stuck_lock = threading.Lock()
_stuck = 0


class _Attempt:
    """One call of `send`, run on its own thread; the caller reads the outcome."""

    def __init__(self, send):
        self.send = send
        self.ended = threading.Event()  # set under _stuck_lock
        self.given_up = False  # the caller stopped waiting: counted in _stuck until it ends
        self.error = None

    def run(self):
        global _stuck
        try:
            self.send()
        except BaseException as error:  # handed to the caller
            self.error = error
        finally:
            self.send = None
            with _stuck_lock:
                self.ended.set()
                if self.given_up:
                    _stuck -= 1


def bounded_attempt(send, timeout):
    """Calls `send()` on a daemon thread and waits for it at most `timeout` seconds
    (None: calls it on the caller's thread, unbounded). Raises what `send` raised, or
    `MixpanelException` when it runs out or while an earlier attempt that ran out is
    still running, which then starts no thread."""
    global _stuck
    if timeout is None:
        send()
        return
    with _stuck_lock:
        if _stuck:
            raise _client.MixpanelException(
                "an earlier attempt to reach the analytics service is still running: message dropped")
    attempt = _Attempt(send)
    threading.Thread(target=attempt.run, name="analytics-report", daemon=True).start()
    try:
        attempt.ended.wait(timeout)
    finally:  # also when the wait is interrupted
        with _stuck_lock:
            ended = attempt.ended.is_set()
            if not ended:
                attempt.given_up = True
                _stuck += 1
    if not ended:
        raise _client.MixpanelException(
            f"no answer from the analytics service within {timeout} s: message dropped")
    error, attempt.error = attempt.error, None
    if error is not None:
        raise error
