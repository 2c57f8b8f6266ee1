"""Fixtures that every test area shares: a recording connection and the stand-in engine.

Nothing of kovrel is imported when this file loads (the schema tests check what
an import loads); the fixtures import what they need when they run.
"""
import importlib.util
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


class RecordingSocket:
    """A connection that sends nothing: it keeps every message it is handed.

    Each message is serialised and parsed back, as the engine would see it, so
    later changes to the sending object never reach what was recorded.

    sent       the recorded Kobj messages, oldest first
    last       the newest of them
    fail_with  while set to an exception, every send raises it and records nothing
               (a dead engine)
    """

    def __init__(self):
        self.sent = []
        self.fail_with = None

    def send(self, message):
        if self.fail_with is not None:
            raise self.fail_with
        from kovrel.proto.command_schema import Opcode

        received = type(message)()
        received.ParseFromString(message.SerializeToString())
        self.sent.append(received)
        return type(message)(id=message.id, name=message.name, opcode=Opcode.RETURN)

    @property
    def last(self):
        return self.sent[-1]

    def __repr__(self):
        return f"<RecordingSocket {len(self.sent)} sent>"


@pytest.fixture
def recording():
    """A `RecordingSocket`: pass it as `nsocket`, then read `recording.sent` / `recording.last`.

        def test_width(recording):
            Panel(recording, "p", 0.5, 0.5, 0, 0, "2d", 0).update()
            assert recording.last.panel.width.value == 0.5

    Set `recording.fail_with = ConnectionError(...)` to make sends fail.
    """
    return RecordingSocket()


def _engine_module():
    name = "kovrel_standin_engine"
    if name not in sys.modules:
        module_spec = importlib.util.spec_from_file_location(name, ROOT / "standin" / "engine.py")
        module = importlib.util.module_from_spec(module_spec)
        sys.modules[name] = module
        module_spec.loader.exec_module(module)
    return sys.modules[name]


class RunningEngine:
    """The stand-in engine serving on a background thread, and ways to reach it.

    received    every Kobj message it parsed, in arrival order; a send has been
                parsed and kept by the time it returns, so there is nothing to wait for
    scene       unique name -> the object's state, the sum of what was sent for it
    log         the lines it logged (one per message, one per dropped connection)
    address     (host, port) on the loopback interface
    socket()    a new connected `kovrel.socket.Socket`, closed after the test
    context()   a new `kovrel.Context`, closed after the test
    stop()      stops serving (a dead engine)
    restart()   serves again on the same port, with an empty `received` and scene
    """

    def __init__(self, timeout=5.0):
        self.log = []
        self._engine = _engine_module().Engine(port=0, log=self.log.append).start()
        self._timeout = timeout
        self._opened = []

    received = property(lambda self: self._engine.received)
    scene = property(lambda self: self._engine.scene)
    address = property(lambda self: self._engine.address)

    def socket(self):
        from kovrel.socket import Socket

        return self._keep(Socket(self.address, self._timeout))

    def context(self):
        from kovrel.context import Context

        return self._keep(Context(self.address, self._timeout))

    def stop(self):
        self._engine.stop()

    def restart(self):
        self._engine.stop()
        self._engine = _engine_module().Engine(port=self.address[1], log=self.log.append).start()

    def _keep(self, opened):
        self._opened.append(opened)
        return opened

    def close(self):
        for opened in self._opened:
            opened.close()
        self._engine.stop()


@pytest.fixture
def engine(monkeypatch):
    """A `RunningEngine`: the stand-in engine on a free loopback port.

        def test_sent(engine):
            Panel(engine.socket(), "p", 0.5, 0.5, 0, 0, "2d", 0).update()
            assert engine.received[-1].panel.width.value == 0.5

    $KOVREL_ENGINE points at it for the test, so `kovrel.Context()` without
    arguments reaches it too (the model viewers make their own context).
    """
    running = RunningEngine()
    host, port = running.address
    monkeypatch.setenv("KOVREL_ENGINE", f"{host}:{port}")
    yield running
    running.close()
