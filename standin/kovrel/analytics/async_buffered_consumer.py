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
    "analytics-report", waited for at most that long; one that fails only once that time
    has run out (on the library's own timeout) is given up on all the same.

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
    away for hours costs no memory beyond them. While the sender is behind, from the
    moment it gives up on an attempt or begins to wait behind one until one of its
    attempts ends within the request timeout (so also while it tries the batches after
    such a wait), a message sent while its endpoint's buffer holds `waiting_kept` (1000)
    or more is dropped at once and counted in `errors` (a record for each endpoint and up
    to `max_size` of them); what the buffers held when the sender fell behind stays and
    is tried once the wait ends. So while a wait never ends, no buffer grows beyond what
    it held then, or beyond `waiting_kept` messages where it held fewer.
    Whatever the service does, no buffer holds more than `buffer_kept` (10000)
    messages: one sent while its endpoint's buffer holds that many is dropped at once
    and counted in `errors` the same way, and so is what came beyond that many while a
    batch that then failed on the caller's thread was out, once the batch goes back
    whole. What a buffer holds is never dropped for newer messages. Those counts never
    push the newest failure out of `errors`: the oldest count after it goes in its place.
    A thread that cannot start or an error of any other kind in a background attempt is
    recorded like a failed send, and the sender goes on; a sender that cannot start
    raises from `flush()` (so from a `send` that fills a buffer), the messages staying
    buffered.

    A flush started before the interpreter exits is delivered first: at exit, the
    senders are waited for together while batches finish within their request timeout
    (delivered or refused); a service that stops answering holds the exit for one
    `request_timeout`, not one for each batch or consumer left.
    """

    errors_kept = 100
    waiting_kept = 1000
    buffer_kept = 10000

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
        self._behind = False  # the sender gave up on an attempt or waited behind one, and none ended in time since
        self._dropping = None  # the record that counts messages dropped while the sender is behind
        self._failure = None  # the newest record of a failure, which counts of dropped messages never push out
        self.errors = []
        _consumers.add(self)

    def send(self, endpoint, json_message, api_key=None, api_secret=None):
        if endpoint not in self._buffers:
            raise _client.MixpanelException(
                f'No such endpoint "{endpoint}". Valid endpoints are one of {list(self._buffers)}')
        with self._lock:
            buffer = self._buffers[endpoint]
            held = len(buffer)
            if self._behind and held >= self.waiting_kept and self._sender is not None:
                self._count_dropped(endpoint, 1, self._idle.is_set())
                return
            if held >= self.buffer_kept:  # whatever the service does
                self._count_dropped(endpoint, 1, full=True)
                full = self._sender is None  # a sender that could not start is started anew
            else:
                buffer.append(json_message)
                self._api_key = api_key if isinstance(api_key, tuple) else (api_key, api_secret)
                full = held + 1 >= self._max_size
        if full:
            self.flush()

    def flush(self, async_=True):
        if async_:
            with self._lock:
                if self._sender is not None:
                    return  # the running sender takes what was added meanwhile
                self._idle.clear()
                try:
                    self._sender = threading.Thread(target=self._send_buffered, name="analytics-sender",
                                                    daemon=True)
                    self._sender.start()
                except Exception:  # no thread: the next flush starts one, everything still buffered
                    self._sender = None
                    self._idle.set()
                    raise
            return
        self._idle.wait()
        while True:
            with self._lock:
                batch = self._take_batch()
                if batch is not None:  # what the buffer held, the batch included
                    held = len(self._buffers[batch[0]]) + len(batch[1])
            if batch is None:
                return
            try:
                error, given_up = self._send_batch(*batch)
            except Exception as failed:  # no attempt began: no thread, or no memory
                error, given_up = failed, False
            if error is None:
                continue
            if not given_up:  # failed, or not attempted: the next flush sends it again
                with self._lock:
                    endpoint, messages, _ = batch
                    self._buffers[endpoint][:0] = messages
                    if self._behind and self._sender is not None:
                        self._keep_within_bound(endpoint, max(held, self.waiting_kept), self._idle.is_set())
                    self._keep_within_bound(endpoint, max(held, self.buffer_kept), full=True)
            raise error

    def join(self, timeout=None):
        """Waits until the background sender, if one runs, has sent everything."""
        sender = self._sender
        if sender is not None:
            sender.join(timeout)

    def _send_buffered(self):
        waiting = _Waiting(self)
        try:
            while True:
                with self._lock:
                    batch = self._take_batch()
                    if batch is None:  # ends with the take, so that a later send flushes anew
                        self._sender = None
                        self._idle.set()
                        return
                    self._dropping = None  # later drops are counted anew
                try:
                    error, given_up = self._send_batch(*batch, waiting=waiting)
                    attempted = True
                except Exception as failed:  # no attempt began: no thread, or no memory
                    error, given_up, attempted = failed, False, False
                with self._lock:
                    if error is not None:
                        endpoint, messages, _ = batch
                        self._keep(_error_record(error, endpoint, len(messages)))
                    if given_up:
                        self._fall_behind()
                    elif attempted:
                        self._behind = False
                if not given_up:
                    with _progress:
                        self._answered += 1
                        _progress.notify_all()
        finally:
            with self._lock:
                if self._sender is threading.current_thread():  # the sender itself failed
                    self._sender = None
                    self._idle.set()
            with _progress:
                _progress.notify_all()

    def _keep(self, error, counts_drops=False):
        # Under self._lock. A count of dropped messages (`counts_drops`) that would push
        # the newest failure out of `errors` pushes out the oldest count after it instead.
        self.errors.append(error)
        if not counts_drops:
            self._failure = error
        excess = len(self.errors) - self.errors_kept
        if excess > 0:
            first = 1 if counts_drops and self.errors_kept and self.errors[0] is self._failure else 0
            del self.errors[first:first + excess]

    def _fall_behind(self):
        # Under self._lock, when the sender gives up on an attempt or begins to wait behind
        # one: from now until an attempt of the sender ends in time, a message sent while
        # its buffer holds `waiting_kept` or more is dropped. What the buffers hold stays.
        self._behind = True

    def _keep_within_bound(self, endpoint, kept, stuck=False, full=False):
        # Under self._lock, once a batch that failed on the caller's thread has gone back:
        # what the buffer holds beyond `kept` (what it held before the batch was taken, or
        # the bound where that was less: `buffer_kept` with `full`, else `waiting_kept`
        # while the sender is behind) came while the batch was out, and is dropped, the
        # newest first, and counted.
        buffer = self._buffers[endpoint]
        excess = len(buffer) - kept
        if excess > 0:
            del buffer[kept:]
            self._count_dropped(endpoint, excess, stuck, full)

    def _count_dropped(self, endpoint, count, stuck=False, full=False):
        # Under self._lock: messages dropped at `buffer_kept` (`full`) or while the sender
        # is behind (`stuck`: while an attempt given up on still runs) join the newest
        # record when that one counts drops of the same endpoint and cause since the
        # sender's last take, up to `max_size` a record; of the records they need beyond
        # it, only the last `errors_kept` are made, the ones `errors` keeps.
        if full:
            message = f"{self.buffer_kept} messages kept waiting for the analytics service: message dropped"
        elif stuck:
            message = (f"{self.waiting_kept} messages kept while an earlier attempt to reach the analytics "
                       "service is still running: message dropped")
        else:
            message = (f"{self.waiting_kept} messages kept since an attempt to reach the analytics "
                       "service was given up on: message dropped")
        last = self._dropping
        if (self.errors and self.errors[-1] is last and last.endpoint == endpoint and last.message == message
                and last.dropped < self._max_size):
            joined = min(count, self._max_size - last.dropped)
            self.errors[-1] = self._dropping = last._replace(dropped=last.dropped + joined)
            count -= joined
        if not count:
            return
        records = -(-count // self._max_size)
        made = min(records, self.errors_kept)
        error = _client.MixpanelException(message)
        for record in range(records - made, records):
            dropped = min(self._max_size, count - record * self._max_size)
            self._dropping = _error_record(error, endpoint, dropped)
            self._keep(self._dropping, counts_drops=True)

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


class _Waiting:
    """Set while a consumer's sender waits behind an attempt given up on: the consumer
    is idle for a flush on the caller's thread, and behind."""

    def __init__(self, consumer):
        self._consumer = consumer

    def set(self):
        consumer = self._consumer
        with consumer._lock:
            consumer._fall_behind()
            consumer._idle.set()

    def clear(self):
        self._consumer._idle.clear()


# Notified when a sender has finished a batch within its request timeout, or ended.
_progress = threading.Condition()


@atexit.register
def _deliver_started_flushes():
    # The senders are daemon threads, which the interpreter would stop mid-send: wait
    # for them together, each as long as its batches finish within its request timeout.
    held = {}  # consumer: (batches answered, until when the exit waits for the next; None: no bound)
    with _progress:
        while True:
            now = time.monotonic()
            nearest, unbounded = None, False
            for consumer in list(_consumers):
                sender = consumer._sender
                if sender is None or not sender.is_alive():
                    continue
                answered = consumer._answered
                seen = held.get(consumer)
                if seen is None or seen[0] != answered:
                    timeout = consumer._request_timeout
                    seen = held[consumer] = answered, None if timeout is None else now + timeout
                until = seen[1]
                if until is None:
                    unbounded = True
                elif until > now:
                    nearest = until if nearest is None else min(nearest, until)
            if nearest is None and not unbounded:
                return
            _progress.wait(None if nearest is None else nearest - now)
