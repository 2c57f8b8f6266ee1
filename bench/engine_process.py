"""Peers in processes of their own, for the benchmarks.

    with engine_process() as port: ...   # the stand-in engine, quiet
    with sink_process() as port: ...     # reads frames, answers each with one byte and nothing else
    plain_connection(port)               # a plain socket with the options kovrel's Socket sets
"""
import contextlib
import os
import socket
import subprocess
import sys

from kovrel.socket import BUFFER_SIZE

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The physical floor's peer: it reads each frame into one reused buffer and
# answers with one byte, so a send to it costs only what loopback costs.
SINK = r"""
import socket, struct
listener = socket.create_server(("127.0.0.1", 0))
print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
buffer = memoryview(bytearray(4 << 20))
while True:
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    with connection:
        while True:
            header = connection.recv(8, socket.MSG_WAITALL)
            if len(header) < 8:
                break
            (left,) = struct.unpack("!Q", header)
            while left:
                count = connection.recv_into(buffer[: min(left, len(buffer))])
                if not count:
                    break
                left -= count
            connection.sendall(b"k")
"""


@contextlib.contextmanager
def _serving(command):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"{command[1]} did not start: {line!r}")
        yield int(line.rsplit(":", 1)[1])
    finally:
        process.terminate()
        process.wait()


def engine_process():
    return _serving([sys.executable, os.path.join(ROOT, "standin", "engine.py"), "--port", "0", "--quiet"])


def sink_process():
    return _serving([sys.executable, "-c", SINK])


def plain_connection(port):
    """A connection with the options kovrel.socket.Socket sets on its own."""
    connection = socket.create_connection(("127.0.0.1", port))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, BUFFER_SIZE)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER_SIZE)
    return connection
