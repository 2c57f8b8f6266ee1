"""The event relay and the client stand-ins, against a loopback HTTP server."""
import functools
import json
import os
import subprocess
import sys
import threading
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from kovrel.analytics import async_buffered_consumer, event_relay, kanalytics
from kovrel.analytics.mixpanel import Mixpanel


class Collector(BaseHTTPRequestHandler):
    """Records each batch, waits `server.delay` seconds (None: until the test ends, without
    answering), then answers with the next of `server.replies`, or with success."""

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        self.server.received.append((self.path, json.loads(form["data"][0])))
        if self.server.ended.wait(self.server.delay):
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
    server.received, server.replies, server.delay, server.ended = [], [], 0, threading.Event()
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
]


@pytest.mark.parametrize("reply, error", ODD_REPLIES, ids=[reply.decode() for reply, _ in ODD_REPLIES])
def test_an_odd_reply_fails_its_batch_alone_in_the_background(service, reply, error):
    server, urls = service
    server.replies.append(reply)
    consumer = event_relay.AsyncBufferedConsumer(max_size=5, **urls)
    consumer.send("events", json.dumps({"n": 0}))
    consumer.flush()
    consumer.join()
    assert [type(kept) for kept in consumer.errors] == [error]  # and the batch is dropped
    for n in range(1, 21):
        consumer.send("events", json.dumps({"n": n}))  # full buffers go out in the background
    consumer.join()
    assert delivered(server) == list(range(21))  # the odd reply's batch reached the service
    assert len(server.received) == 5 and len(consumer.errors) == 1


@pytest.mark.parametrize("reply, error", ODD_REPLIES, ids=[reply.decode() for reply, _ in ODD_REPLIES])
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
