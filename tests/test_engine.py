"""The stand-in engine as a user starts it: a process of its own, under a memory limit here,
that holds out against frames announcing more than they bring, frames that fail or dribble,
and too many connections, serves well-formed clients meanwhile, gives back the memory of a
large frame, stops cleanly on Ctrl-C, and says in one line when its port is taken."""
import contextlib
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj
from kovrel.socket import EngineError, Socket

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.path.join(ROOT, "standin", "engine.py")
MEMORY_LIMIT = 768 << 20  # the engine needs some tens of MiB; a frame taken on its header's word needs GiBs


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


@contextlib.contextmanager
def engine_process(*options):
    """The engine on a free port under the memory limit; yields (port, lines), `lines`
    filled with everything it printed once the block ends."""
    with running_engine(*options) as (_, port, lines):
        yield port, lines


@contextlib.contextmanager
def running_engine(*options):
    """`engine_process`, yielding (process, port, lines)."""
    process = subprocess.Popen([sys.executable, ENGINE, "--port", "0", *options], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, preexec_fn=limit_memory)
    lines = [process.stdout.readline()]
    try:
        assert "listening on 127.0.0.1:" in lines[0], lines
        yield process, int(lines[0].rsplit(":", 1)[1]), lines
    finally:
        process.terminate()
        lines.extend(process.communicate(timeout=30)[0].splitlines())


def exchange(port, name):
    with Socket(port, timeout=10) as connection:
        return connection.send(Kobj(type="Panel", name=name)).name


def closed_by_peer(connection):
    """Whether the engine hangs up (unread bytes turn its close into a reset)."""
    connection.settimeout(30)
    try:
        return connection.recv(1) == b""
    except ConnectionResetError:
        return True


def test_headers_announcing_gigabytes_claim_no_memory_and_others_are_served_meanwhile():
    too_large, allowed = (2 << 30) - 1, (1 << 30) - 8
    with engine_process() as (port, lines):
        with socket.create_connection(("127.0.0.1", port)) as refused, \
                socket.create_connection(("127.0.0.1", port)) as pending:
            for connection, size in ((refused, too_large), (pending, allowed)):
                connection.sendall(struct.pack("!Q", size) + os.urandom(16))
            assert closed_by_peer(refused)
            assert exchange(port, "served") == "served"  # while the other frame waits for its bytes
            pending.shutdown(socket.SHUT_WR)
            assert closed_by_peer(pending)
    assert not any("Traceback" in line or "MemoryError" in line for line in lines), lines
    assert any(f"a frame of {too_large} bytes is larger than the 1073741824 bytes" in line for line in lines)
    assert any("ended inside a frame" in line for line in lines)


def test_a_stalled_frame_is_dropped_and_an_idle_connection_gives_way_to_a_new_client():
    with engine_process("--frame-timeout", "0.2", "--max-connections", "2") as (port, lines):
        with socket.create_connection(("127.0.0.1", port)) as stalled:
            stalled.sendall(struct.pack("!Q", 100) + b"x")
            assert closed_by_peer(stalled)
        with Socket(port, timeout=10) as first, Socket(port, timeout=10) as second:
            for connection in (first, second):
                connection.send(Kobj(type="Panel"))  # both are being served, and idle now
            assert served(port, "third") == "third"  # in the place of the first, idle longest
            assert first.send(Kobj(type="Panel", name="back")).name == "back"  # connects anew, no error
            assert second.send(Kobj(type="Panel", name="still")).name == "still"
    assert any("stalled: no bytes for 0.2 s" in line for line in lines), lines
    assert any("closing the connection from" in line and "to serve" in line and "2 connections are open" in line
               for line in lines), lines


def served(port, name):
    """`exchange`, tried again while the engine has not yet seen an answered client turn idle."""
    for _ in range(100):
        with contextlib.suppress(EngineError):
            return exchange(port, name)
        time.sleep(0.05)
    pytest.fail("the engine never served a new client")


def frame(message):
    data = message.SerializeToString()
    return struct.pack("!Q", len(data)) + data


def test_a_frame_that_fails_in_handling_drops_its_connection_and_gives_its_place_back():
    unknown_opcode = frame(Kobj(type="Panel", name="odd", opcode=99))  # Opcode.Name(99) raises
    with engine_process("--max-connections", "3") as (port, lines):
        for _ in range(4):  # more than the places there are
            with socket.create_connection(("127.0.0.1", port)) as failing:
                failing.sendall(unknown_opcode)
                assert closed_by_peer(failing)
        assert exchange(port, "served") == "served"
    dropped = [line for line in lines if "dropping the connection" in line]
    assert len(dropped) == 4 and all("could not be handled (ValueError:" in line for line in dropped), lines
    assert not any("Traceback" in line for line in lines), lines


@pytest.mark.parametrize("announced", [100, 40 << 20])
def test_a_dripped_frame_is_dropped_once_it_falls_behind_whatever_size_it_announces(announced):
    # Each byte comes well within --frame-timeout; after its first second a frame keeps up 1 MiB a second.
    with engine_process("--frame-timeout", "0.3") as (port, lines):
        with socket.create_connection(("127.0.0.1", port)) as dripping:
            started = time.monotonic()
            dripping.sendall(struct.pack("!Q", announced))
            for _ in range(100):  # 10 s at most
                if select.select([dripping], [], [], 0.1)[0]:  # the engine hung up
                    break
                with contextlib.suppress(OSError):
                    dripping.sendall(b"x")
            assert closed_by_peer(dripping)
            assert time.monotonic() - started < 5
        assert exchange(port, "served") == "served"
    assert any("dropping the connection" in line and "the frame fell behind" in line
               and "slower than 1 MiB a second after its first 1 s" in line for line in lines), lines


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) >> 10 for line in status if line.startswith("VmRSS:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_the_memory_of_a_large_frame_goes_back_once_it_is_handled():
    with running_engine() as (process, port, _), Socket(port, timeout=30) as connection:
        connection.send(Kobj(type="Panel", name="small"))
        pid = process.pid
        before = resident_mib(pid)
        large = Kobj(type="Numpy", name="large")
        large.numpy.np_array.append(os.urandom(64 << 20))
        connection.send(large)
        connection.send(Kobj(name="large", opcode=Opcode.REMOVE))  # the scene keeps nothing of it
        for _ in range(300):
            if resident_mib(pid) < before + 32:
                break
            time.sleep(0.1)
        assert resident_mib(pid) < before + 32, (before, resident_mib(pid))


class InterruptedThread(threading.Thread):
    """A thread whose start meets Ctrl-C, just before it starts or just after."""

    when = "before"

    def start(self):
        if self.when == "after":
            super().start()
        raise KeyboardInterrupt


@pytest.mark.parametrize("when", ["before", "after"])
def test_ctrl_c_as_a_client_connects_stops_cleanly(monkeypatch, when):
    from conftest import _engine_module

    module = _engine_module()
    engine = module.Engine(port=0, log=None)
    client = socket.create_connection(engine.address)  # waits in the backlog for the accept
    monkeypatch.setattr(InterruptedThread, "when", when)
    monkeypatch.setattr(module.threading, "Thread", InterruptedThread)
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.serve_forever()  # as `main` does, on the thread that Ctrl-C interrupts
    finally:
        monkeypatch.undo()
        engine.stop()  # no "cannot join thread before it is started"
        client.close()


def test_a_taken_port_is_said_in_one_line():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        result = subprocess.run([sys.executable, ENGINE, "--port", str(port)], capture_output=True, text=True,
                                timeout=60, preexec_fn=limit_memory)
    assert result.returncode != 0
    assert (result.stdout, result.stderr) == ("", f"engine: port {port} on 127.0.0.1 is taken\n")


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
def test_make_engine_sets_up_then_serves_the_stand_in_engine():
    commands = subprocess.run(["make", "-n", "engine", "PORT=9001"], cwd=ROOT, capture_output=True, text=True,
                              check=True).stdout
    assert "tools/setup.sh" in commands and "standin/engine.py --port 9001" in commands
    with open(os.path.join(ROOT, "README.md")) as readme:
        assert "make engine" in readme.read()
