"""The stand-in engine as a user starts it: a process of its own, under a memory limit here,
that holds out against frames announcing more than they bring and against too many
connections, serves well-formed clients meanwhile, and says in one line when its port is taken."""
import contextlib
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import time

import pytest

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
    process = subprocess.Popen([sys.executable, ENGINE, "--port", "0", *options], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, preexec_fn=limit_memory)
    lines = [process.stdout.readline()]
    try:
        assert "listening on 127.0.0.1:" in lines[0], lines
        yield int(lines[0].rsplit(":", 1)[1]), lines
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


def test_a_stalled_frame_and_a_connection_too_many_are_dropped_with_a_log_line():
    with engine_process("--frame-timeout", "0.2", "--max-connections", "2") as (port, lines):
        with socket.create_connection(("127.0.0.1", port)) as stalled:
            stalled.sendall(struct.pack("!Q", 100) + b"x")
            assert closed_by_peer(stalled)
        with Socket(port, timeout=10) as first, Socket(port, timeout=10) as second:
            for connection in (first, second):
                connection.send(Kobj(type="Panel"))  # both are being served
            with pytest.raises(EngineError, match="closed the connection|reset"):
                exchange(port, "third")
        for _ in range(600):  # a slot frees once the engine has seen the two leave
            with contextlib.suppress(EngineError):
                assert exchange(port, "later") == "later"
                break
            time.sleep(0.05)
        else:
            pytest.fail("the engine never served a new connection after two left")
    assert any("stalled: no bytes for 0.2 s" in line for line in lines), lines
    assert any("refusing the connection" in line and "2 connections are open" in line for line in lines), lines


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
