"""The connection and the stand-in engine: framing, errors that say where, a dead, mute or
broken engine, malformed frames, addresses, and what the engine keeps and answers."""
import contextlib
import os
import re
import signal
import socket
import struct
import threading
import time

import numpy as np
import pytest

import kovrel
from kovrel.proto.envelope_schema import Kobj
from kovrel.socket import MAX_ANSWER_SIZE, EngineError, Socket, default_address


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def broken_engine(answer, host="127.0.0.1", pause=0.0):
    """A loopback peer that reads one frame, writes `answer` back (byte by byte,
    `pause` seconds apart, when a pause is given) and hangs up; yields its port."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.create_server((host, 0), family=family)

    def serve():
        with contextlib.suppress(OSError), listener.accept()[0] as connection:
            connection.settimeout(10)
            (size,) = struct.unpack("!Q", connection.recv(8, socket.MSG_WAITALL))
            connection.recv(size, socket.MSG_WAITALL)
            for start in range(0, len(answer), 1 if pause else len(answer) or 1):
                connection.sendall(answer[start : start + (1 if pause else len(answer))])
                time.sleep(pause)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    with listener:
        yield listener.getsockname()[1]
    thread.join(timeout=15)


def frame(message):
    data = message.SerializeToString()
    return struct.pack("!Q", len(data)) + data


def test_a_large_message_arrives_whole(engine):
    data = os.urandom(9 << 20)
    message = Kobj(type="Numpy", name="big")
    message.numpy.np_array.extend([data, b""])
    answer = engine.socket().send(message)
    assert answer.name == "big"
    assert list(engine.received[-1].numpy.np_array) == [data, b""]


@pytest.mark.parametrize("make", [Socket, lambda port: kovrel.Context(("127.0.0.1", port))])
def test_no_engine_fails_at_once_saying_where_and_how_to_start_one(make):
    port = free_port()
    with pytest.raises(EngineError) as error:
        make(port)
    assert f"127.0.0.1:{port}" in str(error.value)
    assert f"`make engine PORT={port}`" in str(error.value)


def test_a_mute_engine_gives_an_error_not_a_hang():
    with socket.create_server(("127.0.0.1", 0)) as mute:  # accepts, never answers
        port = mute.getsockname()[1]
        connection = Socket(port, timeout=0.2)
        start = time.monotonic()
        with pytest.raises(EngineError, match=f"127.0.0.1:{port}.*no answer in time"):
            connection.send(Kobj(type="Panel"))
        assert time.monotonic() - start < 2


@pytest.mark.parametrize(
    "frame, reason",
    [
        (struct.pack("!Q", 4) + b"\xff\xff\xff\xff", "is not a Kobj message"),
        (struct.pack("!Q", 1 << 40), "larger than the 1073741824 bytes the engine takes (--max-frame)"),
        (struct.pack("!Q", 10) + b"abc", "ended inside a frame"),
    ],
)
def test_a_malformed_frame_drops_that_connection_only(engine, frame, reason):
    healthy = engine.socket()
    with socket.create_connection(engine.address) as raw:
        raw.sendall(frame)
        if frame.endswith(b"abc"):
            raw.shutdown(socket.SHUT_WR)
        raw.settimeout(5)
        assert raw.recv(1) == b""  # the engine closed it
    assert any("dropping the connection" in line and reason in line for line in engine.log)
    healthy.send(Kobj(type="Panel", name="still-here"))
    assert engine.received[-1].name == "still-here"


def test_the_connection_comes_back_after_the_engine_does(engine):
    connection = engine.socket()
    engine.stop()
    with pytest.raises(EngineError):
        connection.send(Kobj(type="Panel"))
    engine.restart()
    assert connection.send(Kobj(type="Panel", name="again")).name == "again"


@pytest.mark.parametrize(
    "answer, reason",
    [
        (struct.pack("!Q", MAX_ANSWER_SIZE + 1), f"larger than the {MAX_ANSWER_SIZE} bytes"),
        (struct.pack("!Q", 1 << 40), "an answer of 1099511627776 bytes is larger"),
        (struct.pack("!Q", (1 << 64) - 1), "larger than"),
        (struct.pack("!Q", 4) + b"\xff\xff\xff\xff", "the answer is not a Kobj message"),
        (struct.pack("!Q", 10) + b"abc", "the engine closed the connection"),
    ],
)
def test_a_broken_answer_is_an_engine_error_and_drops_the_connection(answer, reason):
    with broken_engine(answer) as port:
        connection = Socket(port, timeout=5)
        with pytest.raises(EngineError, match=f"127.0.0.1:{port}.*{reason}"):
            connection.send(Kobj(type="Panel"))
        assert "not connected" in repr(connection)


def test_a_failed_exchange_keeps_what_the_object_has_not_sent():
    with broken_engine(struct.pack("!Q", 1 << 40)) as port:
        panel = kovrel.Context(("127.0.0.1", port), timeout=5).panel("p", width=0.5)
        with pytest.raises(EngineError):
            panel.update()
        assert panel.proto.panel.width.value == 0.5


def test_the_timeout_bounds_the_whole_answer():
    # Each byte comes well within the timeout, the whole answer does not.
    with broken_engine(frame(Kobj(name="x" * 40)), pause=0.05) as port:
        connection = Socket(port, timeout=0.5)
        with pytest.raises(EngineError, match="no answer in time"):
            connection.send(Kobj(type="Panel"))


@pytest.mark.parametrize(
    "variable, address",
    [
        (None, ("127.0.0.1", 7745)),
        ("9000", ("127.0.0.1", 9000)),
        ("engine.local:81", ("engine.local", 81)),
        ("[::1]:7745", ("::1", 7745)),
        (" [fe80::2]:65535 ", ("fe80::2", 65535)),
        (":81", ("127.0.0.1", 81)),
        ("engine.local", ("engine.local", 7745)),
        # an IPv6 host alone, with or without brackets, takes the default port
        ("::1", ("::1", 7745)),
        ("[::1]", ("::1", 7745)),
        ("::1:81", ("::1:81", 7745)),  # an address of its own: a port after IPv6 needs the brackets
        ("fe80::1%eth0", ("fe80::1%eth0", 7745)),
        ("[fe80::1%eth0]:81", ("fe80::1%eth0", 81)),
    ],
)
def test_the_default_address(monkeypatch, variable, address):
    if variable is None:
        monkeypatch.delenv("KOVREL_ENGINE", raising=False)
    else:
        monkeypatch.setenv("KOVREL_ENGINE", variable)
    assert default_address() == address


@pytest.mark.parametrize(
    "variable, reason",
    [
        ("127.0.0.1:99999", "the port 99999 is outside 1..65535"),
        ("127.0.0.1:0", "the port 0 is outside 1..65535"),
        ("engine.local:", "the port '' is not a number"),
        ("engine.local:-81", "the port '-81' is not a number"),
        ("127.0.0.1:\u0667\u0667\u0664\u0665", "the port '\u0667\u0667\u0664\u0665' is not a number"),
        ("127.0.0.1:" + "9" * 5000, "is outside 1..65535"),
        ("127.0.0.1 :7745", "the host '127.0.0.1 ' holds a space or a control character"),
        ("engine\tlocal:81", "holds a space or a control character"),
        ("[::1", "the '[' before the IPv6 host is never closed with ']'"),
        ("[::1]7745", "after the bracketed host comes ':port' or nothing, not '7745'"),
        ("[::1]:", "the port '' is not a number"),
        ("[]:7745", "the brackets hold no host"),
        ("[engine.local]:81", "the host 'engine.local' is not an IPv6 address"),
        ("a:b:c", "the host 'a:b:c' is not an IPv6 address"),
        ("fe80::1%", "the host 'fe80::1%' names no zone after '%'"),
        ("fe80::1%:81", "the zone ':81' of the host 'fe80::1%:81' is not an interface name"),
        ("engine]:81", "holds a bracket, which only encloses an IPv6 host"),
        ("engine..local:81", "the host 'engine..local' is not a host name"),
        (".", "the host '.' is not a host name"),
        ("e" * 64 + ".local", "is not a host name"),
        (f"[fe80::1%{'e' * 64}]:81", "is not a host name"),
    ],
)
def test_a_wrong_kovrel_engine_names_the_setting(monkeypatch, variable, reason):
    monkeypatch.setenv("KOVREL_ENGINE", variable)
    expected = re.escape(f"KOVREL_ENGINE={variable!r} is not an engine address") + ".*" + re.escape(reason)
    with pytest.raises(EngineError, match=expected):
        kovrel.Context()


@pytest.mark.parametrize(
    "address", [99999, ("127.0.0.1", 99999), ("127.0.0.1", -1), "127.0.0.1:99999", "127.0.0.1:port"]
)
def test_a_wrong_address_is_refused_before_connecting(address):
    with pytest.raises(ValueError, match=re.escape(f"address {address!r} is not an engine address")):
        Socket(address)


@pytest.mark.parametrize(
    "address, reason",
    [
        (("127.0.0.1", 7745.9), "the port 7745.9 is not a whole number"),
        (("127.0.0.1", "\u0667\u0667\u0664\u0665"), "the port '\u0667\u0667\u0664\u0665' is not a number"),
        (("127.0.0.1", True), "the port True is not a number"),
        (True, "neither a text, a port nor a (host, port) pair"),
        (7745.0, "neither a text, a port nor a (host, port) pair"),
        (b"127.0.0.1:7745", "neither a text, a port nor a (host, port) pair"),
        (("127.0.0.1",), "neither a text, a port nor a (host, port) pair"),
        (("127.0.0.1", 7745, 0), "neither a text, a port nor a (host, port) pair"),
        ((None, 7745), "the host None is not a str"),
        (("127.0.0.1 ", 7745), "the host '127.0.0.1 ' holds a space"),
        (("[::1]", 7745), "the host '[::1]' is not an IPv6 address"),
        ("127.0.0.1 :7745", "the host '127.0.0.1 ' holds a space"),
        (("e" * 64, 7745), "is not a host name"),
        ("engine..local:7745", "the host 'engine..local' is not a host name"),
        ((".", 7745), "the host '.' is not a host name"),
        ("fe80::1%" + "e" * 64, "is not a host name"),
    ],
)
def test_an_address_argument_is_refused_saying_what_is_wrong(address, reason):
    expected = re.escape(f"address {address!r} is not an engine address (host:port): ") + ".*" + re.escape(reason)
    with pytest.raises(ValueError, match=expected):
        Socket(address)


@pytest.mark.parametrize(
    "address",
    [
        lambda host, port: f"{host}:{port}",
        lambda host, port: str(port),
        lambda host, port: f":{port}",
        lambda host, port: (host, str(port)),
        lambda host, port: port,
        lambda host, port: [host, port],
        lambda host, port: (host, np.uint16(port)),
        lambda host, port: ("", port),
        lambda host, port: "",  # an empty host is the loopback default, and so is the port
        lambda host, port: "   ",
    ],
)
def test_a_context_takes_the_address_forms_of_kovrel_engine(engine, monkeypatch, address):
    monkeypatch.setattr(kovrel.socket, "DEFAULT_PORT", engine.address[1])  # the default port, served here
    context = kovrel.Context(address(*engine.address), timeout=5)
    try:
        context.text("here").update()
    finally:
        context.close()
    assert engine.received[-1].text.str_text == "here"


def test_a_bracketed_ipv6_address():
    try:
        peer = broken_engine(frame(Kobj(name="v6")), host="::1")
        port = peer.__enter__()
    except OSError:
        pytest.skip("no IPv6 loopback here")
    try:
        connection = Socket(f"[::1]:{port}", timeout=5)
        assert connection.address == ("::1", port) and f"[::1]:{port}" in repr(connection)
        assert connection.send(Kobj(type="Panel")).name == "v6"
        connection.close()
    finally:
        peer.__exit__(None, None, None)


def test_one_log_line_per_message(engine):
    message = Kobj(type="Panel", name="p")
    message.panel.width.value = 1
    engine.socket().send(message)
    (line,) = engine.log
    assert line.split() == ["engine:", "Panel", "panel", str(message.ByteSize()), "bytes", "p"]


# --- threads that share one connection ------------------------------------------------------------

def run_threads(*workers, seconds, turns_each=100):
    """Runs each worker on its own thread, again and again, for at most `seconds` and
    `turns_each` turns; returns how many turns each took and what the first failure
    raised (None when none failed)."""
    deadline = time.monotonic() + seconds
    turns, failures = [0] * len(workers), []

    def repeat(index, worker):
        try:
            while time.monotonic() < deadline and turns[index] < turns_each and not failures:
                worker(turns[index])
                turns[index] += 1
        except BaseException as error:  # handed to the test's thread
            failures.append(error)

    threads = [threading.Thread(target=repeat, args=item, daemon=True) for item in enumerate(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 30)
    assert not any(thread.is_alive() for thread in threads), "a thread is stuck"
    return turns, failures[0] if failures else None


def test_threads_sharing_a_context_each_get_the_answer_to_their_own_message(engine, tmp_path):
    context = engine.context()
    (tmp_path / "chair.obj").write_text("v 0 0 0\n")
    panel = context.panel("main", width=0.5)
    tensor = os.urandom(800 << 10)  # the engine keeps every message: 100 of these take 80 MB

    def update_panel(turn):
        panel.set_background_color((0.1, 0.2, turn % 7 / 10)).update()

    def send_tensor(turn):
        message = Kobj(type="Numpy", name="tensor", id=turn + 1)
        message.numpy.np_array.append(tensor)
        answer = context.nsocket.send(message)
        assert (answer.name, answer.id) == ("tensor", turn + 1)

    def load_file(turn):
        (name,) = context.load(str(tmp_path / "chair.obj")).objects()
        assert name.startswith("chair.obj-")

    turns, failure = run_threads(update_panel, send_tensor, load_file, seconds=1.5)
    assert failure is None, repr(failure)
    assert min(turns) >= 3, turns


def test_an_exchange_broken_on_one_thread_leaves_the_connection_to_the_others(engine):
    shared = engine.socket()
    receive_frame = shared._receive_frame
    interrupted = []

    def interrupt_after_sending():  # the frame went out, its answer is still on the way
        if not interrupted:
            interrupted.append(True)
            raise KeyboardInterrupt
        return receive_frame()

    shared._receive_frame = interrupt_after_sending
    (_,), failure = run_threads(lambda turn: shared.send(Kobj(type="Panel", name="lost")), seconds=10)
    assert interrupted and isinstance(failure, KeyboardInterrupt)

    def own_answer(turn):
        name = f"after-{threading.current_thread().name}-{turn}"
        assert shared.send(Kobj(type="Panel", name=name)).name == name

    turns, failure = run_threads(own_answer, own_answer, seconds=0.5)
    assert failure is None, repr(failure)
    assert min(turns) >= 1, turns


# --- one client never harms another -------------------------------------------------------------

def fifo(folder):
    path = str(folder / "pipe")
    os.mkfifo(path)
    return path


def unblock(path):
    """Lets go of anything waiting to open the pipe at `path` (a reader or a writer)."""
    for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
        with contextlib.suppress(OSError):
            os.close(os.open(path, flags))


@pytest.mark.parametrize(
    "kind, make_path, said",
    [
        ("Load", fifo, "cannot load {path!r}: not a regular file"),
        ("Save", fifo, "cannot save the scene to {path!r}: not a regular file"),
        ("Load", lambda folder: str(folder), "cannot load {path!r}: not a regular file"),
        ("Save", lambda folder: str(folder), "cannot save the scene to {path!r}: not a regular file"),
        ("Load", lambda folder: str(folder / "scene\0.kvl"), "cannot load {path!r}: embedded null byte"),
        ("Save", lambda folder: str(folder / "scene\0.kvl"), "cannot save the scene to {path!r}: embedded null byte"),
    ],
)
def test_a_path_that_names_no_regular_file_is_refused_with_an_answer(engine, tmp_path, kind, make_path, said):
    path = make_path(tmp_path)
    connection = engine.socket()
    try:
        answer = connection.send(Kobj(type=kind, name="files", filepath=[path]))
    finally:
        if os.path.exists(tmp_path / "pipe"):
            unblock(str(tmp_path / "pipe"))
    assert answer.name == "files" and len(answer.load.load_tag) == 0
    assert "engine: " + said.format(path=path) in engine.log
    assert connection.send(Kobj(type="Panel", name="after")).name == "after"  # the same connection
    assert not os.path.exists(tmp_path / "scene")


@pytest.mark.parametrize("kind", ["Load", "Save"])
def test_other_clients_are_served_while_a_file_is_slow(engine, tmp_path, monkeypatch, kind):
    from conftest import _engine_module

    module = _engine_module()
    opening, go_on = threading.Event(), threading.Event()
    opener = {"Load": "_open_regular_file", "Save": "_file_beside"}[kind]
    original = getattr(module, opener)

    def slow_open(path):  # a file on a disk that takes its time
        opening.set()
        go_on.wait(10)
        return original(path)

    monkeypatch.setattr(module, opener, slow_open)
    path = tmp_path / "scene.kvl"
    path.write_bytes(b"KVL-STANDIN-SCENE\n")
    slow = threading.Thread(target=engine.socket().send, args=(Kobj(type=kind, filepath=[str(path)]),))
    slow.start()
    try:
        assert opening.wait(10)
        assert engine.socket().send(Kobj(type="Panel", name="meanwhile")).name == "meanwhile"
        assert "meanwhile" in engine.scene
    finally:
        go_on.set()
        slow.join(10)


def small_engine(**settings):
    from conftest import _engine_module

    log = []
    engine = _engine_module().Engine(port=0, log=log.append, **settings).start()
    return engine, log


def wait_until(condition):
    for _ in range(400):
        if condition():
            return
        time.sleep(0.01)
    pytest.fail("the engine never got there")


def test_an_idle_connection_gives_its_place_and_reconnects_but_one_inside_a_frame_keeps_it():
    from conftest import _engine_module

    engine, log = small_engine(max_connections=2, frame_timeout=30)
    places = engine._connections
    quiet = _engine_module().QUIET_BEFORE_GIVING_WAY

    def all_quiet():  # only a connection quiet for a while gives its place away
        now = time.monotonic()
        return all(place.idle_since is not None and now - place.idle_since > quiet for place in places.values())

    try:
        with Socket(engine.address, timeout=5) as notebook, Socket(engine.address, timeout=5) as newcomer:
            notebook.send(Kobj(type="Panel", name="quiet"))
            newcomer.send(Kobj(type="Panel", name="new"))
            wait_until(all_quiet)
            with Socket(engine.address, timeout=5) as third:  # takes the notebook's place
                assert third.send(Kobj(type="Panel", name="third")).name == "third"
            # The notebook notices its closed connection before sending, and connects anew.
            assert notebook.send(Kobj(type="Panel", name="quiet")).name == "quiet"

            wait_until(all_quiet)
            message = frame(Kobj(type="Panel", name="inside"))
            busy = [socket.create_connection(engine.address) for _ in range(2)]
            for connection in busy:
                connection.sendall(message[:9])
            wait_until(lambda: len(places) == 2 and all(place.idle_since is None for place in places.values()))
            with pytest.raises(EngineError, match="closed the connection|reset"):
                Socket(engine.address, timeout=5).send(Kobj(type="Panel"))
            for connection in busy:  # both were kept: they finish their frames and are answered
                connection.settimeout(5)
                connection.sendall(message[9:])
                (size,) = struct.unpack("!Q", connection.recv(8, socket.MSG_WAITALL))
                answer = Kobj()
                answer.ParseFromString(connection.recv(size, socket.MSG_WAITALL))
                assert answer.name == "inside"
                connection.close()
    finally:
        engine.stop()
    assert sum("closing the connection from" in line and "idle for" in line for line in log) >= 2, log
    assert any("refusing the connection" in line and "2 connections are open" in line for line in log), log


DEBUG_MESSAGES = {
    "short": Kobj(type="Panel", name="p", debug={"type": "Note"}),
    "long name": Kobj(type="Panel", name="n" * 300, debug={}),
    "escaped bytes": Kobj(type="Numpy", debug={"debug_array": [bytes(range(256)) * 4, b"", b"\0"]}),
    "text": Kobj(type="Text", name="\u00fcn\u00efc\u00f6d\u00e9 \u2713 " * 30, debug={"type": "\"quoted\"\n"}),
    "map": Kobj(type="Panel", debug={}, transformation={
        key: {"x": 0.1, "y": 2.5, "w": 1} for key in ["position", "scale", "ab", "a" * 150, "a" * 100 + "b", "b"]}),
    "many entries": Kobj(type="Pie", debug={}, pie={"pielabels": {f"label {i}": i / 7 for i in range(1000)}}),
    "repeated floats": Kobj(type="LegacyGraph", debug={}, legacygraph={"points": [i / 3 for i in range(1000)],
                                                                      "labels_with_indices": {"x": 1}}),
    "nested": Kobj(type="Numpy", debug={"id": 7, "opcode": 99, "debug_array": [b"\xff" * 40] * 20},
                   filepath=["/a/b"] * 50, panel_id={"value": 3}),
}


@pytest.mark.parametrize("message", DEBUG_MESSAGES.values(), ids=DEBUG_MESSAGES.keys())
def test_a_debug_line_shows_the_first_200_characters_of_the_message(engine, message):
    from google.protobuf import text_format

    engine.socket().send(message)
    text = text_format.MessageToString(engine.received[-1], as_one_line=True)
    assert engine.log[-1] == "engine: debug " + (text if len(text) <= 200 else text[:200] + "...")


@pytest.mark.parametrize("extra", [-1, 0, 1])
def test_a_debug_line_cut_just_at_its_end(extra):
    from conftest import _engine_module
    from google.protobuf import text_format

    length = len(text_format.MessageToString(Kobj(name="x", debug={}), as_one_line=True)) - 1
    message = Kobj(name="x" * (200 - length + extra), debug={})
    text = text_format.MessageToString(message, as_one_line=True)
    assert len(text) == 200 + extra
    assert _engine_module()._describe(message) == (text if extra <= 0 else text[:200] + "...")


def test_a_large_debug_frame_is_not_formatted_whole():
    import tracemalloc

    from conftest import _engine_module

    field = 8 << 20
    message = Kobj(type="Numpy", name="large", debug={"debug_array": [os.urandom(field)] * 2})
    message.numpy.np_array.append(os.urandom(field))
    tracemalloc.start()
    try:
        line = _engine_module()._describe(message)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Reading a byte string copies it; the whole text would take some 90 MiB.
    assert len(line) == 203 and peak < field + (1 << 20)


def test_a_send_from_a_signal_handler_is_refused_and_the_exchange_it_interrupted_keeps_its_answer():
    refused = []
    with broken_engine(frame(Kobj(type="Panel", name="outer")), pause=0.02) as port:
        shared = Socket(port, timeout=10)

        def handler(signum, stack):
            try:
                shared.send(Kobj(type="Panel", name="from the handler"))
            except EngineError as error:
                refused.append(str(error))

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.1)  # while the answer drips in
            answer = shared.send(Kobj(type="Panel", name="outer"))
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        shared.close()
    assert answer.name == "outer"
    assert len(refused) == 1 and "in the middle of another exchange" in refused[0]


# --- signal handlers and interruptions ------------------------------------------------------------

@contextlib.contextmanager
def paced_peer(pause_for):
    """A loopback peer that answers every frame of every connection with a message of the
    same id and name, `pause_for(message)` seconds after reading it; yields its port and
    the list of (name, panel width or None) it received, in order."""
    listener = socket.create_server(("127.0.0.1", 0))
    received = []

    def serve(connection):
        with contextlib.suppress(OSError), connection:
            while True:
                head = connection.recv(8, socket.MSG_WAITALL)
                if len(head) < 8:
                    return
                (size,) = struct.unpack("!Q", head)
                message = Kobj.FromString(connection.recv(size, socket.MSG_WAITALL))
                width = message.panel.width.value if message.panel.HasField("width") else None
                received.append((message.name, width))
                time.sleep(pause_for(message))
                connection.sendall(frame(Kobj(id=message.id, name=message.name)))

    def accept():
        with contextlib.suppress(OSError):
            while True:
                threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    with listener:
        yield listener.getsockname()[1], received


# The main thread is in a long exchange; another thread's update of `status` waits for the
# connection; a signal handler on the main thread updates `status` too. Run apart, with a
# time limit: a handler that waits for the other thread's turn never comes back.
HANDLER_BESIDE_A_WAITING_THREAD = r"""
import signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from test_socket import paced_peer
from kovrel.render.panel import Panel
from kovrel.socket import EngineError, Socket

with paced_peer(lambda message: 1.0 if message.name == "big" else 0.0) as (port, received):
    shared = Socket(port, timeout=10)
    big = Panel(shared, "big", 0.9, 1.0, 0.0, 0.0, "2d", 0)
    big._unique_name = "big"
    status = Panel(shared, "status", 0.1, 1.0, 0.0, 0.0, "2d", 0)
    outcomes = []

    def handler(signum, stack):
        started = time.monotonic()
        try:
            status.set_width(0.3).update()
            outcomes.append("sent")
        except EngineError as error:
            outcomes.append(("refused", "in the middle of another exchange" in str(error),
                             time.monotonic() - started < 0.5))

    signal.signal(signal.SIGALRM, handler)
    other = threading.Thread(target=lambda: (time.sleep(0.2), status.set_width(0.2).update()))
    other.start()
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    big.update()
    other.join()
    status.update()
    print(outcomes, [width for name, width in received if name == status.get_name() and width][-1])
"""


def test_a_handler_beside_a_thread_waiting_for_the_connection_is_refused_at_once():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", HANDLER_BESIDE_A_WAITING_THREAD, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    outcomes, last_width = done.stdout.rsplit(" ", 1)
    assert outcomes == "[('refused', True, True)]"
    assert float(last_width) == pytest.approx(0.3)  # the handler's write went with the next update


def test_a_handler_updating_what_its_thread_updates_is_refused_and_frames_keep_their_order():
    from kovrel.render.panel import Panel

    with paced_peer(lambda message: 0.02 if message.name == "busy" else 0.0) as (port, received):
        shared = Socket(port, timeout=10)
        panel = Panel(shared, "p", 0.0, 1.0, 0.0, 0.0, "2d", 0)
        busy = Panel(shared, "busy", 0.5, 1.0, 0.0, 0.0, "2d", 0)
        busy._unique_name = "busy"
        stop, width, outcomes = threading.Event(), [0], []

        def hog():  # holds the connection most of the time
            while not stop.is_set():
                busy.set_width(0.5).update()

        def handler(signum, stack):
            try:
                panel.set_width(width[0] + 0.5).update()
                outcomes.append("sent")
            except EngineError:
                outcomes.append("refused")
            except Exception as error:  # any other error is a fault
                outcomes.append(repr(error))

        previous = signal.signal(signal.SIGALRM, handler)
        hogging = threading.Thread(target=hog, daemon=True)
        hogging.start()
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
            for width[0] in range(1, 150):
                panel.set_width(width[0]).update()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
            stop.set()
            hogging.join(10)
        panel.update()
    widths = [w for name, w in received if name == panel.get_name() and w is not None]
    assert widths == sorted(widths), "a frame carried an older width than the frame before it"
    assert outcomes and set(outcomes) <= {"sent", "refused"}, outcomes


class RunsInside(Socket):
    """A connection whose next exchange first runs `inside()`, on the thread making it."""

    inside = None

    def _exchange_in_turn(self, payload, answer_type):
        inside, self.inside = self.inside, None
        if inside:
            inside()
        return super()._exchange_in_turn(payload, answer_type)


# Two threads, each inside an exchange on a connection of its own, update an object on the
# other's connection from inside it (a signal handler's update, a finalizer's). Run apart, with a
# time limit: two waits that cross never end unless each ends by itself. Prints each nested
# update's outcome, and the last width that each nested object sent.
CROSSED_NESTED_UPDATES = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
from test_socket import RunsInside as Hooked, paced_peer
from kovrel.render.panel import Panel
from kovrel.socket import EngineError

timeout = None if sys.argv[2] == "None" else float(sys.argv[2])

with paced_peer(lambda message: 0.0) as (port, received):
    one, two = Hooked(port, timeout=timeout), Hooked(port, timeout=timeout)
    outer_one, inner_one = (Panel(one, name, 0.1, 1.0, 0.0, 0.0, "2d", 0) for name in ("outer", "inner"))
    outer_two, inner_two = (Panel(two, name, 0.1, 1.0, 0.0, 0.0, "2d", 0) for name in ("outer", "inner"))
    both_inside, outcomes = threading.Barrier(2, timeout=10), {}

    def nested(name, obj):
        both_inside.wait()
        try:
            obj.set_width(0.3).update()
            outcomes[name] = "sent"
        except EngineError as error:
            outcomes[name] = str(error)

    one.inside = lambda: nested("on two", inner_two)  # the main thread, inside its exchange on one
    two.inside = lambda: nested("on one", inner_one)  # the other thread, inside its exchange on two
    other = threading.Thread(target=outer_two.update)
    other.start()
    outer_one.update()
    other.join()
    inner_one.update()
    inner_two.update()
    last = {obj.get_name(): width for obj in (inner_one, inner_two) for name, width in received
            if name == obj.get_name() and width is not None}
    print(json.dumps([outcomes, sorted(last.values())]))
"""


@pytest.mark.parametrize("timeout", [1.0, None])
def test_nested_updates_waiting_for_each_others_connection_end_refused(timeout):
    import json
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", CROSSED_NESTED_UPDATES, os.path.dirname(__file__), str(timeout)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcomes, last_widths = json.loads(done.stdout)
    assert sorted(outcomes) == ["on one", "on two"]
    refused = [text for text in outcomes.values() if text != "sent"]
    assert refused  # the first to give up lets the other through, once its own exchange has ended
    for text in refused:
        assert "was refused" in text and "another thread's exchange on this connection" in text
        assert ("no timeout" in text) == (timeout is None)
    assert last_widths == [pytest.approx(0.3)] * 2  # a refused update keeps its write for the next one


def test_a_nested_update_that_waited_out_the_timeout_says_the_connection_did_not_come_free():
    from kovrel.render.panel import Panel

    with paced_peer(lambda message: 0.0) as (port, received):
        busy, mine = RunsInside(port, timeout=0.3), RunsInside(port, timeout=0.3)
        holding, gate = threading.Event(), threading.Event()
        busy.inside = lambda: (holding.set(), gate.wait(30))  # another thread holds busy, longer than its timeout
        slow = threading.Thread(target=busy.send, args=(Kobj(type="Panel", name="slow"),))
        slow.start()
        assert holding.wait(30)
        panel, refusals = Panel(busy, "waits", 0.1, 1.0, 0.0, 0.0, "2d", 0), []

        def inside():  # an update begun inside this thread's exchange on another connection
            with pytest.raises(EngineError) as refused:
                panel.set_width(0.3).update()
            refusals.append(str(refused.value))

        mine.inside = inside
        try:
            mine.send(Kobj(type="Panel", name="mine"))
        finally:
            gate.set()
            slow.join(30)
        panel.update()
    (text,) = refusals
    assert ("another thread's exchange on this connection was under way, and the connection did not come free "
            "within the connection's timeout (0.3 s); a thread that holds it may be waiting for what this one holds"
            ) in text
    assert received[-1] == (panel.get_name(), pytest.approx(0.3))  # the refused write goes with the next update


def test_an_exchange_cut_short_anywhere_never_leaves_its_answer_to_the_next_one():
    # The first answer comes late: its exchange times out, and the interrupt lands while
    # the connection is being dropped. The next exchange must not read that late answer.
    with paced_peer(lambda message: 0.45 if message.name == "first" else 0.0) as (port, received):
        shared = Socket(port, timeout=0.3)
        close = shared.close
        interrupted = []

        def close_interrupted():
            if not interrupted:
                interrupted.append(True)
                raise KeyboardInterrupt
            close()

        shared.close = close_interrupted
        with pytest.raises(KeyboardInterrupt):
            shared.send(Kobj(type="Panel", name="first"))
        assert shared.send(Kobj(type="Panel", name="second")).name == "second"
        shared.close = close
        shared.close()
