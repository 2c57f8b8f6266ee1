"""The connection and the stand-in engine: framing, errors that say where, a dead, mute or
broken engine, malformed frames, addresses, and what the engine keeps and answers."""
import contextlib
import os
import re
import socket
import struct
import threading
import time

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
        ("[::1]", "is not a number"),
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
    "address",
    [
        lambda host, port: f"{host}:{port}",
        lambda host, port: str(port),
        lambda host, port: f":{port}",
        lambda host, port: (host, str(port)),
        lambda host, port: port,
    ],
)
def test_a_context_takes_the_address_forms_of_kovrel_engine(engine, address):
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
