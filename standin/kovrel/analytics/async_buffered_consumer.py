"""Stands in for the platform's asynchronous buffered consumer, on the maintained `mixpanel` client library."""
import atexit
import functools
import threading
import time
import weakref
from typing import NamedTuple

import mixpanel as _client

from .mixpanel import attempt

# The consumers alive: the flushes they started are delivered before the interpreter exits.
_consumers = weakref.WeakSet()

# The longest error message a record keeps; a longer one is cut to this many characters.
ERROR_MESSAGE_LIMIT = 200


class ConsumerError(NamedTuple):
    """A background send that failed: when (`time.time()`), to which endpoint, how many
    messages its dropped batch held, and the error's type and message (cut to
    ERROR_MESSAGE_LIMIT characters). It holds no request, payload or traceback."""

    when: float
    endpoint: str
    dropped: int
    type: type
    message: str


def _error_record(error, endpoint, dropped):
    message = str(error)
    if len(message) > ERROR_MESSAGE_LIMIT:
        message = message[:ERROR_MESSAGE_LIMIT - 3] + "..."
    return ConsumerError(time.time(), endpoint, dropped, type(error), message)


class AsyncBufferedConsumer(_client.BufferedConsumer):
    """Buffers messages per endpoint like `BufferedConsumer`, but sends them from a
    background thread, so that `send` never waits on the network.

    A buffer that reaches `max_size` messages is sent in the background, and so is
    everything buffered when `flush()` is called; `flush(async_=False)` sends on the
    caller's thread and raises what the send raised, keeping the failed batch buffered,
    except a batch whose attempt was given up on: that one is dropped, as the error
    says, and never sent again (the abandoned attempt may still deliver it).
    Each batch is one attempt that `request_timeout` bounds whole (name lookup, connect,
    every read and write), as the client's `Consumer` sends it: on a daemon thread,
    "analytics-report", waited for at most that long.

    Whatever a background send raises (the client's error, a timeout, or an error of a
    reply the client does not understand) is recorded in `errors`, that batch is dropped,
    and the sender goes on with the next, trying each batch once: behind an attempt given
    up on that is still running (its own or another of the process), it waits for that
    attempt to end, where a report on a user's thread is dropped at once.
    `flush(async_=False)` waits for the sender only while its batches end within their
    request timeout, so never behind such an attempt.

    `errors` keeps the last `errors_kept` (100) failures, oldest first, each a short
    `ConsumerError` record (when, endpoint, how many messages were dropped, the error's
    type and message) that holds no request, payload or traceback, so a service that is
    away for hours costs no memory beyond them, and while the sender waits behind an
    attempt given up on, each endpoint's buffer keeps at most `waiting_kept` (1000)
    messages, one sent beyond them dropped at once and counted in `errors` (a record
    for each endpoint and up to `max_size` of them), so a wait that never ends costs no
    memory beyond them either.

    A flush started before the interpreter exits is delivered first: at exit, the
    sender is waited for while batches finish within their request timeout (delivered
    or refused); a service that stops answering holds the exit for one
    `request_timeout`, not one for each batch left.
    """

    errors_kept = 100
    waiting_kept = 1000

    def __init__(self, max_size=50, request_timeout=5, retry_limit=0, **consumer_options):
        # The base makes the library's consumer that sends each batch, always inside one
        # `attempt` that the request timeout bounds.
        super().__init__(max_size=max_size, request_timeout=request_timeout, retry_limit=retry_limit,
                         **consumer_options)
        self._lock = threading.Lock()
        self._sender = None
        self._idle = threading.Event()  # the sender has ended, or waits behind an attempt given up on
        self._idle.set()
        self._request_timeout = request_timeout
        self._answered = 0  # batches of the background sender whose attempt was not given up on
        self._dropping = None  # the record that counts messages dropped during the sender's wait
        self.errors = []
        _consumers.add(self)

    def send(self, endpoint, json_message, api_key=None, api_secret=None):
        if endpoint not in self._buffers:
            raise _client.MixpanelException(
                f'No such endpoint "{endpoint}". Valid endpoints are one of {list(self._buffers)}')
        with self._lock:
            buffer = self._buffers[endpoint]
            if len(buffer) >= self.waiting_kept and self._sender is not None and self._idle.is_set():
                self._count_dropped(endpoint)  # the sender waits behind an attempt given up on
                return
            buffer.append(json_message)
            self._api_key = api_key if isinstance(api_key, tuple) else (api_key, api_secret)
            full = len(buffer) >= self._max_size
        if full:
            self.flush()

    def flush(self, async_=True):
        if async_:
            with self._lock:
                if self._sender is not None:
                    return  # the running sender takes what was added meanwhile
                self._idle.clear()
                self._sender = threading.Thread(target=self._send_buffered, name="analytics-sender",
                                                daemon=True)
                self._sender.start()
            return
        self._idle.wait()
        while True:
            with self._lock:
                batch = self._take_batch()
            if batch is None:
                return
            error, given_up = self._send_batch(*batch)
            if error is None:
                continue
            if not given_up:  # failed, or not attempted: the next flush sends it again
                with self._lock:
                    endpoint, messages, _ = batch
                    self._buffers[endpoint][:0] = messages
            raise error

    def join(self, timeout=None):
        """Waits until the background sender, if one runs, has sent everything."""
        sender = self._sender
        if sender is not None:
            sender.join(timeout)

    def _send_buffered(self):
        while True:
            with self._lock:
                batch = self._take_batch()
                if batch is None:
                    self._sender = None
                    self._idle.set()
                    return
                self._dropping = None  # a later wait counts its drops anew
            error, given_up = self._send_batch(*batch, waiting=self._idle)
            if error is not None:
                endpoint, messages, _ = batch
                self._record(_error_record(error, endpoint, len(messages)))
            if not given_up:
                self._answered += 1

    def _record(self, error):
        with self._lock:
            self._keep(error)

    def _keep(self, error):
        # Under self._lock.
        self.errors.append(error)
        excess = len(self.errors) - self.errors_kept
        if excess > 0:
            del self.errors[:excess]

    def _count_dropped(self, endpoint):
        # Under self._lock: a message dropped during the sender's wait joins the newest
        # record when that one counts this wait's drops of the same endpoint, up to `max_size`.
        last = self._dropping
        if self.errors and self.errors[-1] is last and last.endpoint == endpoint and last.dropped < self._max_size:
            self.errors[-1] = self._dropping = last._replace(dropped=last.dropped + 1)
            return
        error = _client.MixpanelException(
            f"{self.waiting_kept} messages kept while an earlier attempt to reach the analytics "
            "service is still running: message dropped")
        self._dropping = _error_record(error, endpoint, 1)
        self._keep(self._dropping)

    def _take_batch(self):
        for endpoint, buffer in self._buffers.items():
            if buffer:
                messages = buffer[:self._max_size]
                del buffer[:self._max_size]
                return endpoint, messages, self._api_key
        return None

    def _send_batch(self, endpoint, messages, api_key, waiting=None):
        # Returns the error of the batch's attempt (None once sent) and whether it was
        # given up on; with `waiting`, waits behind an attempt given up on, setting it meanwhile.
        batch = "[{}]".format(",".join(messages))
        send = functools.partial(self._consumer.send, endpoint, batch, api_key=api_key)
        return attempt(send, self._request_timeout, waiting)


@atexit.register
def _deliver_started_flushes():
    # The sender is a daemon thread, which the interpreter would stop mid-send:
    # wait for it as long as a batch finishes within each request timeout.
    for consumer in list(_consumers):
        while True:
            sender, answered = consumer._sender, consumer._answered
            if sender is None:
                break
            sender.join(consumer._request_timeout)
            if not sender.is_alive() or consumer._answered == answered:
                break
