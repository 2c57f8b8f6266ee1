"""The connection and the stand-in engine: framing, errors that say where, a dead or mute
engine, malformed frames, and what the engine keeps and answers."""
import os
import socket
import struct
import time

import pytest

import kovrel
from kovrel.proto.envelope_schema import Kobj
from kovrel.socket import EngineError, Socket, default_address


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
    assert f"python standin/engine.py --port {port}" in str(error.value)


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
        (struct.pack("!Q", 1 << 40), "larger than any message"),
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
    "variable, address",
    [(None, ("127.0.0.1", 7745)), ("9000", ("127.0.0.1", 9000)), ("engine.local:81", ("engine.local", 81))],
)
def test_the_default_address(monkeypatch, variable, address):
    if variable is None:
        monkeypatch.delenv("KOVREL_ENGINE", raising=False)
    else:
        monkeypatch.setenv("KOVREL_ENGINE", variable)
    assert default_address() == address


def test_one_log_line_per_message(engine):
    message = Kobj(type="Panel", name="p")
    message.panel.width.value = 1
    engine.socket().send(message)
    (line,) = engine.log
    assert line.split() == ["engine:", "Panel", "panel", str(message.ByteSize()), "bytes", "p"]
