"""Stands in for the platform's analytics client, on the maintained `mixpanel` client library."""
import functools
import threading
import time

import mixpanel as _client

# A report must never hold up the user's script for long: one short attempt per
# message instead of the library's unbounded wait and repeated retries.
REQUEST_TIMEOUT_SECONDS = 5
RETRY_LIMIT = 0


class Mixpanel(_client.Mixpanel):
    """The analytics client: `people_set` and `track` send profile updates and events.

    Without a `consumer`, each message is sent at once by a `Consumer` in one attempt
    that REQUEST_TIMEOUT_SECONDS bounds whole; a failed or timed-out attempt raises
    `MixpanelException` and the message is dropped. `alias`, which is sent at once on a
    consumer of its own whatever `consumer` is, is sent by such a `Consumer` too.
    """

    def __init__(self, token, consumer=None):
        if consumer is None:
            consumer = Consumer(request_timeout=REQUEST_TIMEOUT_SECONDS, retry_limit=RETRY_LIMIT)
        super().__init__(token, consumer=consumer)

    def alias(self, alias_id, original, meta=None):
        """Maps `alias_id` onto the distinct id `original`. Sent at once, whatever the
        client's consumer, by a `Consumer` of its own in one attempt that
        REQUEST_TIMEOUT_SECONDS bounds whole; a failed or timed-out attempt raises
        `MixpanelException`."""
        event = {
            "event": "$create_alias",
            "properties": {"distinct_id": original, "alias": alias_id, "token": self._token},
        }
        if meta:
            event.update(meta)
        consumer = Consumer(request_timeout=REQUEST_TIMEOUT_SECONDS, retry_limit=RETRY_LIMIT)
        consumer.send("events", _client.json_dumps(event, cls=self._serializer))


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


# Attempts whose caller stopped waiting and that have not ended yet; `_unstuck` is
# notified when the last of them ends.
_stuck_lock = threading.Lock()
_unstuck = threading.Condition(_stuck_lock)
_stuck = 0


class _Attempt:
    """One call of `send`, run on its own thread; the caller reads the outcome."""

    def __init__(self, send):
        self.send = send
        self.ended = threading.Event()  # set under _stuck_lock
        self.given_up = False  # the caller stopped waiting: counted in _stuck until it ends
        self.error = None
        self.started = self.finished = None  # time.monotonic() at the thread's start and at the end of send

    def run(self):
        global _stuck
        try:
            self.send()
        except BaseException as error:  # handed to the caller
            self.error = error
        finally:
            self.finished = time.monotonic()
            self.send = None
            with _stuck_lock:
                self.ended.set()
                if self.given_up:
                    _stuck -= 1
                    if not _stuck:
                        _unstuck.notify_all()


def bounded_attempt(send, timeout):
    """Calls `send()` on a daemon thread and waits for it at most `timeout` seconds
    (None: calls it on the caller's thread, unbounded). Raises what `send` raised, or
    `MixpanelException` when it runs out or while an earlier attempt that ran out is
    still running, which then starts no thread."""
    error, _ = attempt(send, timeout)
    if error is not None:
        raise error


def attempt(send, timeout, waiting=None):
    """Runs `send()` as `bounded_attempt` does, and returns what it would raise (None
    when `send` returned) and whether the attempt ran out of its time, so that it may
    have reached the service or still do: the caller gave up on it, or it failed only
    once its time had run out (the library's own timeout of a read or connect, which
    races the caller's wait, is taken the same way). With `waiting` (set and cleared
    like a `threading.Event`), an earlier attempt given up on that is still running is
    waited for, however long, instead of refusing this one, and `waiting` is set
    meanwhile."""
    global _stuck
    if timeout is None:
        try:
            send()
        except Exception as error:
            return error, False
        return None, False
    with _stuck_lock:
        if _stuck and waiting is not None:
            waiting.set()
            try:
                _unstuck.wait_for(lambda: not _stuck)
            finally:
                waiting.clear()
        elif _stuck:
            return _client.MixpanelException(
                "an earlier attempt to reach the analytics service is still running: message dropped"), False
    running = _Attempt(send)
    running.started = time.monotonic()
    threading.Thread(target=running.run, name="analytics-report", daemon=True).start()
    try:
        running.ended.wait(timeout)
    finally:  # also when the wait is interrupted
        with _stuck_lock:
            ended = running.ended.is_set()
            if not ended:
                running.given_up = True
                _stuck += 1
    error, running.error = running.error, None
    if ended and (error is None or running.finished - running.started < timeout):
        return error, False
    return _client.MixpanelException(
        f"no answer from the analytics service within {timeout} s: message dropped"), True
