"""The event relay and the client stand-ins, against a loopback HTTP server."""
import functools
import gc
import json
import os
import socket
import subprocess
import sys
import threading
import time
import types
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from mixpanel import MixpanelException

from kovrel.analytics import async_buffered_consumer, event_relay, kanalytics
from kovrel.analytics import mixpanel as client
from kovrel.analytics.mixpanel import Mixpanel


class Collector(BaseHTTPRequestHandler):
    """Records each batch, waits the next of `server.delays`, else `server.delay` seconds
    (None: until the test ends, without answering), then answers with the next of
    `server.replies`, or with success."""

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        self.server.received.append((self.path, json.loads(form["data"][0])))
        delay = self.server.delays.pop(0) if self.server.delays else self.server.delay
        if self.server.ended.wait(delay):
            return
        body = self.server.replies.pop(0) if self.server.replies else json.dumps({"status": 1}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def service():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    server.daemon_threads = True
    server.received, server.replies, server.delays, server.delay = [], [], [], 0
    server.ended = threading.Event()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{server.server_port}"
    yield server, {"events_url": base + "/track", "people_url": base + "/engage"}
    server.ended.set()
    server.shutdown()
    server.server_close()


def delivered(server):
    return [message["n"] for _, batch in server.received for message in batch]


def test_event_relay_re_exports_the_consumer():
    assert event_relay.AsyncBufferedConsumer is async_buffered_consumer.AsyncBufferedConsumer


def test_the_consumer_sends_full_buffers_in_the_background_and_the_rest_on_flush(service):
    server, urls = service
    consumer = event_relay.AsyncBufferedConsumer(max_size=2, **urls)
    consumer.send("events", json.dumps({"n": 0}))
    consumer.join()
    assert server.received == []  # not full yet
    for n in (1, 2):
        consumer.send("events", json.dumps({"n": n}))
    consumer.join()
    assert server.received[0] == ("/track", [{"n": 0}, {"n": 1}])
    consumer.flush(async_=False)
    assert [message for _, batch in server.received for message in batch] == [{"n": 0}, {"n": 1}, {"n": 2}]
    assert consumer.errors == []


# Replies that a proxy or an error page may give in place of the service's, and what the client raises on each.
ODD_REPLIES = [
    (b"{}", KeyError),  # no "status"
    (b'{"status": 0}', KeyError),  # a failure without its "error"
    (b"[1]", TypeError),
    (b"null", TypeError),
    (b"<html>" + b"x" * 100_000, MixpanelException),  # an error page: its text is not kept whole
]


@pytest.mark.parametrize("reply, error", ODD_REPLIES, ids=[reply.decode()[:12] for reply, _ in ODD_REPLIES])
def test_an_odd_reply_fails_its_batch_alone_in_the_background(service, reply, error):
    server, urls = service
    server.replies.append(reply)
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    consumer.send("events", json.dumps({"n": 0}))
    consumer.flush()
    consumer.join()
    assert [kept.type for kept in consumer.errors] == [error]  # and the batch is dropped
    assert consumer.errors[0].dropped == 1 and len(consumer.errors[0].message) <= 200
    for n in range(1, 21):
        consumer.send("events", json.dumps({"n": n}))  # full buffers go out in the background
    consumer.join()
    assert delivered(server) == list(range(21))  # the odd reply's batch reached the service
    assert len(server.received) == 5 and len(consumer.errors) == 1


@pytest.mark.parametrize("reply, error", ODD_REPLIES, ids=[reply.decode()[:12] for reply, _ in ODD_REPLIES])
def test_an_odd_reply_to_a_flush_on_the_callers_thread_keeps_the_batch(service, reply, error):
    server, urls = service
    server.replies.append(reply)
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    consumer.send("events", json.dumps({"n": 0}))
    with pytest.raises(error):
        consumer.flush(async_=False)
    consumer.send("events", json.dumps({"n": 1}))
    consumer.flush(async_=False)
    assert delivered(server) == [0, 0, 1]  # sent again with what came after
    assert consumer.errors == []


class HeldBackAttempt(client._Attempt):
    """An attempt whose caller wakes only once the attempt has ended, as a caller that a
    busy machine holds back past its time may: the library's own timeout then ends the
    attempt first."""

    class Ended(threading.Event):
        def wait(self, timeout=None):
            return super().wait(HANG)

    def __init__(self, send):
        super().__init__(send)
        self.ended = self.Ended()


@pytest.fixture(params=["on time", "held back"])
def caller(request, monkeypatch):
    if request.param == "held back":
        monkeypatch.setattr(client, "_Attempt", HeldBackAttempt)


def test_a_batch_given_up_on_in_a_flush_on_the_callers_thread_is_dropped_and_never_sent_again(service, caller):
    server, urls = service
    server.delays[:] = [1.0]  # the first batch is answered long after its request timeout
    consumer = event_relay.AsyncBufferedConsumer(request_timeout=0.3, **urls)
    analytics = Mixpanel("token", consumer=consumer)
    for _ in range(10):
        analytics.people_increment("user", {"runs": 1})
    with pytest.raises(MixpanelException, match="within 0.3 s: message dropped"):
        consumer.flush(async_=False)
    for thread in report_threads():  # the abandoned attempt delivers the batch
        thread.join(HANG)
    analytics.people_increment("user", {"runs": 1})
    consumer.flush(async_=False)
    assert [len(batch) for _, batch in server.received] == [10, 1]
    assert sum(message["$add"]["runs"] for _, batch in server.received for message in batch) == 11
    assert consumer.errors == []


def test_behind_a_batch_given_up_on_the_sender_waits_and_tries_each_later_batch_once(service, caller):
    server, urls = service
    server.delays[:] = [1.0]
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, request_timeout=0.3, **urls)
    for n in range(30):
        consumer.send("events", json.dumps({"n": n}))
    consumer.flush()
    consumer.join()
    assert delivered(server) == list(range(30))  # the first batch by its abandoned attempt
    assert [(kept.dropped, kept.message) for kept in consumer.errors] == [
        (5, "no answer from the analytics service within 0.3 s: message dropped")]


def test_what_the_buffers_hold_when_an_attempt_is_given_up_on_is_still_sent(service, caller):
    server, urls = service
    server.delays[:] = [1.0]  # the first batch is answered long after its request timeout
    consumer = event_relay.AsyncBufferedConsumer(max_size=50, request_timeout=0.3, **urls)
    consumer.waiting_kept = 10
    consumer.send("events", json.dumps({"n": -1}))
    for n in range(30):  # tracked before anything went wrong, beyond the bound
        consumer.send("people", json.dumps({"n": n}))
    consumer.flush()
    consumer.join()
    assert delivered(server) == list(range(-1, 30))  # the first batch by its late answer
    assert [(kept.endpoint, kept.dropped, kept.message) for kept in consumer.errors] == [
        ("events", 1, "no answer from the analytics service within 0.3 s: message dropped")]


# A script that reports and ends right after its flush.
FLUSH_AND_END = """
import json, sys
from kovrel.analytics.event_relay import AsyncBufferedConsumer

consumer = AsyncBufferedConsumer(max_size=int(sys.argv[2]), request_timeout=float(sys.argv[3]), events_url=sys.argv[1])
for n in range(20):
    consumer.send("events", json.dumps({"n": n}))
consumer.flush()
"""


@pytest.mark.parametrize(
    "delay, max_size, request_timeout, replies",
    [
        (0.1, 5, 5, []),  # four slow batches, well within the request timeout
        (0.4, 5, 1, []),  # four slow batches, together longer than one request timeout
        (1.2, 5, 2, [b"{}"]),  # the first batch refused by an odd reply, in time: the rest still go
        (None, 1, 1, []),  # a service that never answers: twenty batches would hold the exit for twenty timeouts
    ],
)
def test_a_flush_before_the_script_ends_is_delivered(service, delay, max_size, request_timeout, replies):
    server, urls = service
    server.delay, server.replies[:] = delay, replies
    script = subprocess.run(
        [sys.executable, "-c", FLUSH_AND_END, urls["events_url"], str(max_size), str(request_timeout)],
        capture_output=True, text=True, env=os.environ, timeout=30)
    assert script.returncode == 0, script.stderr
    assert script.stderr == ""
    if delay is None:
        assert delivered(server)[:1] == [0]  # and the script ended within the timeout above
    else:
        assert delivered(server) == list(range(20))


# A script whose consumers each flush behind a name lookup that never answers, and that then ends.
CONSUMERS_FLUSH_AND_END = """
import json, socket, threading
from kovrel.analytics.event_relay import AsyncBufferedConsumer

socket.getaddrinfo = lambda *args, **kwargs: threading.Event().wait()
consumers = [AsyncBufferedConsumer(max_size=5, request_timeout=1, events_url="http://localhost:9/track")
             for _ in range(8)]
for consumer in consumers:
    for n in range(20):
        consumer.send("events", json.dumps({"n": n}))
    consumer.flush()
"""


def test_at_exit_the_senders_of_several_consumers_are_waited_for_together():
    started = time.monotonic()
    script = subprocess.run([sys.executable, "-c", CONSUMERS_FLUSH_AND_END], capture_output=True, text=True,
                            env=os.environ, timeout=60)
    took = time.monotonic() - started
    assert (script.returncode, script.stderr) == (0, "")
    # One request timeout (1 s) and the interpreter's start: a timeout for each consumer would be 8 s.
    assert took < 5


def test_analytics_reports_through_the_real_client(service, monkeypatch):
    server, urls = service
    consumer = event_relay.AsyncBufferedConsumer(**urls)
    monkeypatch.setattr(kanalytics, "Mixpanel", functools.partial(Mixpanel, consumer=consumer))
    monkeypatch.setattr(kanalytics, "__version__", "1.4.0")
    monkeypatch.setattr(uuid, "getnode", lambda: 0)
    monkeypatch.delenv("ANALYTICS__DEV__TOKEN", raising=False)

    analytics = kanalytics.Analytics()
    analytics.track("model loaded", {"layers": 3})
    consumer.flush(async_=False)

    received = dict(server.received)
    [profile], [event] = received["/engage"], received["/track"]
    assert profile["$distinct_id"] == "15757075719729598363"
    assert profile["$set"] == {"$hostname": profile["$set"]["$hostname"], "version": "1.4.0", "is_dev": False}
    assert event["event"] == "model loaded"
    assert event["properties"]["distinct_id"] == "15757075719729598363"
    assert {key: event["properties"][key] for key in ("layers", "version", "is_dev")} == {
        "layers": 3, "version": "1.4.0", "is_dev": False}


@pytest.mark.parametrize(
    "module, blocked, stand_in",
    [
        ("kovrel.analytics.kanalytics", "kovrel.analytics.mixpanel", "None"),  # no such module
        ("kovrel.analytics.kanalytics", "kovrel.version", "types.ModuleType('kovrel.version')"),  # no __version__
        ("kovrel.analytics.event_relay", "kovrel.analytics.async_buffered_consumer", "None"),
        ("kovrel.analytics.event_relay", "kovrel.analytics.async_buffered_consumer", "types.ModuleType('consumer')"),
    ],
)
def test_a_missing_outside_module_or_name_fails_the_import(module, blocked, stand_in):
    script = f"import sys, types\nsys.modules[{blocked!r}] = {stand_in}\n" \
             f"try:\n    import {module}\nexcept ImportError as error:\n    print(error)"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ,
                            timeout=60)
    assert blocked in result.stdout, result.stdout + result.stderr


# --- threads that cannot start -------------------------------------------------------------

NO_THREAD = [RuntimeError("can't start new thread"), MemoryError()]


def fail_first_start(monkeypatch, name, error):
    """The first thread named `name` to start fails with `error`, as when none can be made."""
    start, failed = threading.Thread.start, []

    def start_or_fail(thread):
        if thread.name == name and not failed:
            failed.append(thread)
            raise error
        return start(thread)

    monkeypatch.setattr(threading.Thread, "start", start_or_fail)


def returns_in_time(call):
    """Calls `call` on a thread of its own, and says whether it returned within HANG."""
    done = threading.Event()
    threading.Thread(target=lambda: (call(), done.set()), daemon=True).start()
    return done.wait(HANG)


@pytest.mark.parametrize("error", NO_THREAD, ids=["RuntimeError", "MemoryError"])
def test_a_background_attempt_whose_thread_cannot_start_is_recorded_and_the_sender_goes_on(
        service, monkeypatch, error):
    server, urls = service
    fail_first_start(monkeypatch, "analytics-report", error)
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    for n in range(15):
        consumer.send("events", json.dumps({"n": n}))
    consumer.join()
    assert [(kept.type, kept.dropped) for kept in consumer.errors] == [(type(error), 5)]
    consumer.send("events", json.dumps({"n": 15}))
    assert returns_in_time(functools.partial(consumer.flush, async_=False))
    assert delivered(server) == list(range(5, 16))


@pytest.mark.parametrize("error", NO_THREAD, ids=["RuntimeError", "MemoryError"])
def test_a_flush_whose_thread_cannot_start_raises_and_keeps_what_it_would_send(service, monkeypatch, error):
    server, urls = service
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    consumer.send("events", json.dumps({"n": 0}))
    fail_first_start(monkeypatch, "analytics-sender", error)
    with pytest.raises(type(error)):
        consumer.flush()
    assert returns_in_time(functools.partial(consumer.flush, async_=False))
    assert delivered(server) == [0]

    consumer.send("events", json.dumps({"n": 1}))
    fail_first_start(monkeypatch, "analytics-report", error)
    with pytest.raises(type(error)):
        consumer.flush(async_=False)
    consumer.flush()
    consumer.join()
    assert delivered(server) == [0, 1]
    assert consumer.errors == []


# --- offline, dropped batches keep a bounded record ----------------------------------

def reachable(root):
    """Every object that `root` keeps alive, classes and modules aside."""
    seen, found, stack = set(), [], [root]
    while stack:
        obj = stack.pop()
        if id(obj) in seen or isinstance(obj, (type, types.ModuleType)):
            continue
        seen.add(id(obj))
        found.append(obj)
        stack.extend(gc.get_referents(obj))
    return found


def refused_url():
    with socket.socket() as probe:  # a loopback port that nothing listens on once it is closed
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/track"


def test_offline_the_consumer_keeps_the_last_errors_as_short_records():
    consumer = event_relay.AsyncBufferedConsumer(max_size=1, events_url=refused_url())
    body = "droppedbatchbody" * 500
    for n in range(consumer.errors_kept + 50):
        consumer.send("events", json.dumps({"n": n, "body": body}))
    consumer.flush()
    consumer.join()

    assert len(consumer.errors) == consumer.errors_kept == 100
    assert {(kept.endpoint, kept.dropped, kept.type) for kept in consumer.errors} == {
        ("events", 1, MixpanelException)}
    held = reachable(consumer.errors)
    assert {type(obj) for obj in held} <= {list, async_buffered_consumer.ConsumerError, str, float, int}
    assert not [obj for obj in held if isinstance(obj, str) and (body[:32] in obj or len(obj) > 200)]


# --- one bounded attempt per report -----------------------------------------------------

TIMEOUT = 1.0  # the request timeout of the reports below
HANG = 60.0  # how long the faulty network holds an attempt unless the test releases it first
OK_REPLY = b'HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n{"status": 1}'


def report_threads():
    return [thread for thread in threading.enumerate() if thread.name == "analytics-report"]


class HangingLookup:
    """A name lookup that does not answer until released (or HANG has passed), then fails."""

    def __init__(self, monkeypatch):
        self.calls = 0
        self.released = threading.Event()
        self.urls = {"events_url": "http://localhost:9/track", "people_url": "http://localhost:9/engage"}
        monkeypatch.setattr(socket, "getaddrinfo", self.getaddrinfo)

    def getaddrinfo(self, *args, **kwargs):
        self.calls += 1
        self.released.wait(HANG)
        raise socket.gaierror(socket.EAI_AGAIN, "no answer")

    def attempts(self):
        return self.calls

    def close(self):
        pass


class DrippingPeer:
    """A loopback service that answers its first connection one byte every 0.3 s (each read
    well within the read timeout) until released or HANG has passed, and later ones at once.
    `requests` holds the decoded message of each connection that sent one (a proxy's
    CONNECT sends none), in order."""

    def __init__(self, monkeypatch):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.requests, self.connections = [], 0
        self.released, self.closed = threading.Event(), threading.Event()
        base = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.urls = {"events_url": base + "/track", "people_url": base + "/engage"}
        self.server = threading.Thread(target=self._serve, daemon=True)
        self.server.start()

    def _serve(self):
        while not self.closed.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            threading.Thread(target=self._answer, args=(connection, self.connections == 1), daemon=True).start()

    def _answer(self, connection, drip):
        with connection:
            received = b""
            while b"\r\n\r\n" not in received:
                received += connection.recv(65536)
            head, _, body = received.partition(b"\r\n\r\n")
            fields = head.lower().split(b"content-length:")
            length = int(fields[1].split(b"\r\n")[0]) if len(fields) > 1 else 0
            while len(body) < length:
                body += connection.recv(65536)
            if length:
                self.requests.append(json.loads(urllib.parse.parse_qs(body.decode())["data"][0]))
            if not drip:
                connection.sendall(OK_REPLY)
                return
            ends = time.monotonic() + HANG
            for byte in b"HTTP/1.1 200 OK\r\nX-Padding: " + b"." * 400:
                if self.released.wait(0.3) or time.monotonic() > ends:
                    return
                connection.sendall(bytes([byte]))

    def attempts(self):
        return self.connections

    def close(self):
        self.closed.set()
        self.server.join()  # within one accept timeout; closing under its accept would fail it
        self.listener.close()


@pytest.fixture(params=[HangingLookup, DrippingPeer], ids=["lookup that never answers", "peer that drips"])
def stuck_network(request, monkeypatch):
    for thread in report_threads():  # the reports of earlier tests have ended
        thread.join(HANG)
    network = request.param(monkeypatch)
    yield network
    network.released.set()
    for thread in report_threads():  # later tests start with no attempt left running
        thread.join(HANG)
    network.close()


def report_through(monkeypatch, urls):
    consumer = client.Consumer(request_timeout=TIMEOUT, retry_limit=0, **urls)
    monkeypatch.setattr(kanalytics, "Mixpanel", functools.partial(Mixpanel, consumer=consumer))
    monkeypatch.setattr(kanalytics, "__version__", "1.4.0")
    monkeypatch.setattr(uuid, "getnode", lambda: 0)
    monkeypatch.delenv("ANALYTICS__DEV__TOKEN", raising=False)


def test_a_report_is_dropped_quietly_once_its_timeout_runs_out(stuck_network, monkeypatch, capsys):
    default = Mixpanel("token")._consumer  # what Analytics reports through, bounded the same way
    assert isinstance(default, client.Consumer) and default._request_timeout == client.REQUEST_TIMEOUT_SECONDS
    report_through(monkeypatch, stuck_network.urls)

    started = time.monotonic()
    analytics = kanalytics.Analytics(override=True)
    took = time.monotonic() - started
    assert TIMEOUT * 0.9 <= took < 15  # the network would hold it for HANG seconds
    assert stuck_network.attempts() == 1 and len(report_threads()) == 1

    analytics.track("while stuck")  # dropped at once: no second attempt, no second thread
    assert stuck_network.attempts() == 1 and len(report_threads()) == 1

    stuck_network.released.set()
    for thread in report_threads():
        thread.join(HANG)
    analytics.track("after")  # the stuck attempt has ended: reports go out again
    assert stuck_network.attempts() == 2
    if isinstance(stuck_network, DrippingPeer):
        assert [message["event"] for message in stuck_network.requests[1:]] == ["after"]
    assert capsys.readouterr() == ("", "")


# A script whose reports meet a name lookup that never answers, and that then ends.
LOOKUP_NEVER_ANSWERS = """
import functools, socket, threading, uuid
from kovrel.analytics import kanalytics
from kovrel.analytics.mixpanel import Consumer, Mixpanel

lookups = []
def never_answers(*args, **kwargs):
    lookups.append(args[0])
    threading.Event().wait()
socket.getaddrinfo = never_answers
consumer = Consumer(request_timeout=1, retry_limit=0, events_url="http://localhost:9/track",
                    people_url="http://localhost:9/engage")
kanalytics.Mixpanel = functools.partial(Mixpanel, consumer=consumer)
kanalytics.__version__ = "1.4.0"
uuid.getnode = lambda: 0
analytics = kanalytics.Analytics(override=True)
analytics.track("script ends")
print(len(lookups))
"""


def test_a_script_ends_while_its_report_is_stuck():
    environment = {name: value for name, value in os.environ.items() if name != "ANALYTICS__DEV__TOKEN"}
    script = subprocess.run([sys.executable, "-c", LOOKUP_NEVER_ANSWERS], capture_output=True, text=True,
                            env=environment, timeout=60)
    assert (script.returncode, script.stdout, script.stderr) == (0, "1\n", "")


def test_a_flush_on_the_callers_thread_is_not_held_behind_a_stuck_attempt(stuck_network):
    consumer = event_relay.AsyncBufferedConsumer(request_timeout=TIMEOUT, **stuck_network.urls)
    consumer.send("events", json.dumps({"n": 0}))
    consumer.flush()  # the sender's attempt gets stuck
    consumer.send("people", json.dumps({"n": 1}))  # a batch of its own, that the sender waits with
    consumer.flush(async_=False)  # nothing left for the caller: it does not wait with the sender
    consumer.send("people", json.dumps({"n": 2}))
    with pytest.raises(MixpanelException, match="still running"):
        consumer.flush(async_=False)  # refused at once, the batch kept
    assert stuck_network.attempts() == 1

    stuck_network.released.set()
    consumer.join()
    assert stuck_network.attempts() == 3  # each later batch tried once
    if isinstance(stuck_network, DrippingPeer):
        assert stuck_network.requests == [[{"n": 0}], [{"n": 1}], [{"n": 2}]]
        assert [kept.dropped for kept in consumer.errors] == [1]


def test_behind_a_stuck_attempt_a_buffer_keeps_at_most_waiting_kept_messages(stuck_network):
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, request_timeout=TIMEOUT, **stuck_network.urls)
    consumer.waiting_kept = 12
    consumer.send("events", json.dumps({"n": -1}))
    consumer.flush()  # the sender's attempt gets stuck
    consumer.send("people", json.dumps({"n": -2}))
    consumer.flush(async_=False)  # returns once the sender waits with that batch
    for n in range(200):
        consumer.send("events", json.dumps({"n": n}))
    assert len(consumer._buffers["events"]) == 12
    stuck, *dropped = consumer.errors
    assert "within 1.0 s" in stuck.message
    assert {(kept.endpoint, kept.type, kept.message) for kept in dropped} == {
        ("events", MixpanelException,
         "12 messages kept while an earlier attempt to reach the analytics service is still running: message dropped")}
    assert [kept.dropped for kept in dropped] == [5] * 37 + [3]  # the 188 beyond the 12 kept
    assert stuck_network.attempts() == 1

    stuck_network.released.set()
    consumer.join()
    assert stuck_network.attempts() == 5  # and everything kept tried once, batch by batch
    if isinstance(stuck_network, DrippingPeer):
        assert stuck_network.requests == [[{"n": n} for n in batch] for batch in
                                          ([-1], [-2], range(5), range(5, 10), range(10, 12))]


def test_behind_a_stuck_attempt_what_a_buffer_held_stays_and_only_later_messages_are_dropped(stuck_network):
    groups_url = stuck_network.urls["events_url"].rsplit("/", 1)[0] + "/groups"
    consumer = event_relay.AsyncBufferedConsumer(max_size=50, request_timeout=TIMEOUT, groups_url=groups_url,
                                                 **stuck_network.urls)
    consumer.waiting_kept = 10
    groups = consumer._buffers["groups"]
    consumer.send("events", json.dumps({"n": -1}))
    for n in range(20):  # each buffered before anything goes wrong, beyond the bound
        consumer.send("people", json.dumps({"n": n}))
    for n in range(100, 130):
        consumer.send("groups", json.dumps({"n": n}))
    consumer.flush()  # the sender's attempt gets stuck; given up on, the sender waits with the people batch
    with pytest.raises(MixpanelException, match="still running"):
        consumer.flush(async_=False)  # the groups batch, refused at once, goes back whole
    assert len(groups) == 30
    for n in range(130, 135):
        consumer.send("groups", json.dumps({"n": n}))  # dropped: the buffer holds 10 or more
    assert len(groups) == 30
    stuck, dropped = consumer.errors
    assert (stuck.endpoint, stuck.dropped) == ("events", 1) and "within 1.0 s" in stuck.message
    assert (dropped.endpoint, dropped.dropped, dropped.message) == ("groups", 5, (
        "10 messages kept while an earlier attempt to reach the analytics service is still running: message dropped"))
    assert stuck_network.attempts() == 1

    stuck_network.released.set()
    consumer.join()
    assert stuck_network.attempts() == 3  # and everything held tried once, batch by batch
    if isinstance(stuck_network, DrippingPeer):
        assert stuck_network.requests == [[{"n": n} for n in batch] for batch in
                                          ([-1], range(20), range(100, 130))]


def test_dropped_messages_never_push_the_attempt_given_up_on_out_of_errors(stuck_network):
    consumer = event_relay.AsyncBufferedConsumer(max_size=1, request_timeout=TIMEOUT, **stuck_network.urls)
    consumer.waiting_kept = 2
    consumer.send("events", json.dumps({"n": -1}))  # sent at once: the sender's attempt gets stuck
    consumer.send("people", json.dumps({"n": -2}))
    consumer.flush(async_=False)  # returns once the sender waits with that batch
    for n in range(consumer.errors_kept + 50):
        consumer.send("events", json.dumps({"n": n}))  # beyond the 2 kept, each dropped one a record
    stuck, *dropped = consumer.errors
    assert (stuck.endpoint, stuck.dropped) == ("events", 1) and "within 1.0 s" in stuck.message
    assert len(dropped) == consumer.errors_kept - 1  # the newest counts
    assert {(kept.endpoint, kept.dropped, kept.message.split(":")[0]) for kept in dropped} == {
        ("events", 1, "2 messages kept while an earlier attempt to reach the analytics service is still running")}

    stuck_network.released.set()
    consumer.join()


class LookupPerCall(HangingLookup):
    """A name lookup whose every call waits for its own gate (or HANG) until all are
    released, then fails."""

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.gates, self.entered, self.lock = [], threading.Semaphore(0), threading.Lock()

    def getaddrinfo(self, *args, **kwargs):
        with self.lock:
            self.calls += 1
            gate = threading.Event()
            if self.released.is_set():
                gate.set()
            self.gates.append(gate)
        self.entered.release()
        gate.wait(HANG)
        raise socket.gaierror(socket.EAI_AGAIN, "no answer")

    def release(self):
        with self.lock:
            self.released.set()
            for gate in self.gates:
                gate.set()


@pytest.fixture
def lookup_per_call(monkeypatch):
    for thread in report_threads():
        thread.join(HANG)
    lookup = LookupPerCall(monkeypatch)
    yield lookup
    lookup.release()
    for thread in report_threads():
        thread.join(HANG)


def wait_for_errors(consumer, count):
    ends = time.monotonic() + HANG
    while len(consumer.errors) < count and time.monotonic() < ends:
        time.sleep(0.01)


KEPT_WHILE_STUCK = "12 messages kept while an earlier attempt to reach the analytics service is still running"
KEPT_SINCE_GIVEN_UP = "12 messages kept since an attempt to reach the analytics service was given up on"


def test_behind_a_service_that_never_answers_in_time_a_buffer_never_holds_more_than_waiting_kept(
        lookup_per_call):
    # Each attempt is given up on after 2 s: far longer than the sends of each step below take.
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, request_timeout=2.0, **lookup_per_call.urls)
    consumer.waiting_kept = 12
    buffer = consumer._buffers["events"]
    consumer.send("events", json.dumps({"n": -1}))
    consumer.flush()
    assert lookup_per_call.entered.acquire(timeout=HANG)  # the first attempt is under way
    for n in range(40):
        consumer.send("events", json.dumps({"n": n}))  # no bound yet: nothing was given up on
    assert len(buffer) == 40

    wait_for_errors(consumer, 1)  # the first attempt given up on: what the buffer holds stays
    assert consumer._idle.wait(HANG)  # the sender waits behind it with its next batch
    assert len(buffer) == 35
    for n in range(40, 68):
        consumer.send("events", json.dumps({"n": n}))  # dropped: the buffer holds 12 or more
    assert len(buffer) == 35
    stuck, *dropped = consumer.errors
    assert "within 2.0 s" in stuck.message
    assert [(kept.message.split(":")[0], kept.dropped) for kept in dropped] == [(KEPT_WHILE_STUCK, 5)] * 5 + [
        (KEPT_WHILE_STUCK, 3)]  # the 28 sent during the wait

    lookup_per_call.gates[0].set()  # the stuck attempt ends; the sender tries its next batch, which gets stuck too
    assert lookup_per_call.entered.acquire(timeout=HANG)
    for n in range(68, 108):
        consumer.send("events", json.dumps({"n": n}))
    assert len(buffer) <= 35  # never more than it held
    assert KEPT_SINCE_GIVEN_UP in {kept.message.split(":")[0] for kept in consumer.errors[7:]}

    lookup_per_call.release()
    consumer.join()
    assert lookup_per_call.attempts() == 9  # and the 35 kept tried once, batch by batch


def test_alias_is_one_bounded_attempt(stuck_network, monkeypatch):
    # alias goes to the service's own host: through the stuck network as a proxy
    proxy = stuck_network.urls["events_url"].rsplit("/", 1)[0]
    for name in ("https_proxy", "HTTPS_PROXY"):
        monkeypatch.setenv(name, proxy)
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(client, "REQUEST_TIMEOUT_SECONDS", TIMEOUT)

    with pytest.raises(MixpanelException, match=f"no answer from the analytics service within {TIMEOUT} s"):
        Mixpanel("token").alias("new id", "old id")
    assert stuck_network.attempts() == 1 and len(report_threads()) == 1


# --- every buffer bounded, whatever the service does -------------------------------------

KEPT_WAITING = "messages kept waiting for the analytics service: message dropped"


@pytest.mark.parametrize(
    "delays, delay, request_timeout",
    [
        ([], 0.2, 5),  # every batch answered in time, far slower than messages come
        ([0.5, 0] * 100, 0, 0.3),  # every other answer after the request timeout, the rest at once
    ],
    ids=["answers in time but slowly", "every other answer late"],
)
def test_whatever_the_service_does_a_buffer_never_holds_more_than_buffer_kept(
        service, delays, delay, request_timeout):
    server, urls = service
    server.delays[:], server.delay = delays, delay
    consumer = event_relay.AsyncBufferedConsumer(max_size=25, request_timeout=request_timeout, **urls)
    consumer.waiting_kept, consumer.buffer_kept = 10, 100
    consumer.errors_kept = 100_000  # every count kept, to add them up
    buffer, sent, most = consumer._buffers["events"], 0, 0
    ends = time.monotonic() + 1.5
    while time.monotonic() < ends:  # bursts that come far faster than the sender takes them
        for _ in range(50):
            consumer.send("events", json.dumps({"n": sent}))
            sent += 1
            most = max(most, len(buffer))
        time.sleep(0.01)
    consumer.join()
    for thread in report_threads():  # attempts given up on deliver their batches all the same
        thread.join(HANG)
    got = delivered(server)
    counted = sum(kept.dropped for kept in consumer.errors if "messages kept" in kept.message)
    assert most <= 100
    assert all(earlier < later for earlier, later in zip(got, got[1:]))  # each once, in order
    assert len(got) + counted == sent
    if not delays:  # nothing failed: every record counts messages dropped at the bound
        assert {kept.message for kept in consumer.errors} <= {f"100 {KEPT_WAITING}"}


def test_what_came_beyond_buffer_kept_while_a_batch_was_out_is_dropped_when_it_goes_back(service):
    server, urls = service
    server.delays[:], server.replies[:] = [1.0], [b'{"status": 0, "error": "refused"}']  # in time, refused
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    consumer.buffer_kept = 6
    buffer = consumer._buffers["events"]
    for n in range(4):
        consumer.send("events", json.dumps({"n": n}))
    refused = []

    def flush():
        with pytest.raises(MixpanelException, match="refused"):
            consumer.flush(async_=False)
        refused.append(True)

    flushing = threading.Thread(target=flush)
    flushing.start()
    ends = time.monotonic() + HANG
    while not server.received and time.monotonic() < ends:
        time.sleep(0.01)
    for n in range(4, 8):  # the batch is out: the buffer holds fewer than 6, and fewer than max_size
        consumer.send("events", json.dumps({"n": n}))
    flushing.join(HANG)
    assert refused
    assert buffer == [json.dumps({"n": n}) for n in range(6)]  # the batch back whole, the newest beyond 6 dropped
    assert [(kept.endpoint, kept.dropped, kept.message) for kept in consumer.errors] == [
        ("events", 2, f"6 {KEPT_WAITING}")]
    consumer.flush(async_=False)
    assert delivered(server) == [0, 1, 2, 3, 0, 1, 2, 3, 4, 5]


def test_a_message_dropped_at_buffer_kept_starts_a_sender_that_could_not_start(service, monkeypatch):
    server, urls = service
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    consumer.buffer_kept = 8
    start, failing = threading.Thread.start, [True]

    def start_or_fail(thread):
        if thread.name == "analytics-sender" and failing:
            raise RuntimeError("can't start new thread")
        return start(thread)

    monkeypatch.setattr(threading.Thread, "start", start_or_fail)
    raised = []
    for n in range(8):
        try:
            consumer.send("events", json.dumps({"n": n}))
        except RuntimeError:
            raised.append(n)
    assert raised == [4, 5, 6, 7]  # each filled the buffer, and its flush failed: the message kept
    failing.clear()
    consumer.send("events", json.dumps({"n": 8}))  # dropped: the buffer holds 8
    consumer.join()
    assert delivered(server) == list(range(8))
    assert [(kept.dropped, kept.message) for kept in consumer.errors] == [(1, f"8 {KEPT_WAITING}")]
