"""Stands in for the platform's engine connection: one TCP connection to the Kovrel engine."""
import os
import socket as _socket
import struct

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 7745
DEFAULT_TIMEOUT = 30.0

# Where the engine listens when no address is given: "host:port", "port" or unset.
ADDRESS_VARIABLE = "KOVREL_ENGINE"

# Every frame, both ways, is an 8-byte big-endian length followed by one
# serialised Kobj message.
FRAME_HEADER = struct.Struct("!Q")

# Large socket buffers let one big frame cross loopback in few system calls.
BUFFER_SIZE = 4 << 20

__all__ = ["Socket", "EngineError", "default_address", "keep_large_buffers"]


class EngineError(ConnectionError):
    """The engine could not be reached, or a message to it did not get through."""


def default_address():
    """(host, port) from $KOVREL_ENGINE ("host:port" or "port"), else the loopback default."""
    text = os.environ.get(ADDRESS_VARIABLE, "").strip()
    if not text:
        return DEFAULT_HOST, DEFAULT_PORT
    host, _, port = text.rpartition(":")
    try:
        return host or DEFAULT_HOST, int(port)
    except ValueError:
        raise EngineError(f"{ADDRESS_VARIABLE}={text!r} is not an engine address (host:port)") from None


def keep_large_buffers(threads=False):
    """Has glibc keep and reuse freed large buffers. Returns whether it could.

    A process that sends big frames again and again spends most of its time
    having the kernel map and zero fresh pages: glibc hands every buffer above
    32 MiB straight back to the kernel, and protobuf makes two of them for each
    serialisation. This setting is process-wide and keeps the peak memory of
    the process mapped, so nothing calls it by default; benchmarks and
    dedicated senders opt in. `threads` also puts every thread on the main heap
    (other threads' heaps never hold buffers above 64 MiB).
    """
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        settings = [(-3, 1 << 30), (-1, 1 << 30)]  # M_MMAP_THRESHOLD, M_TRIM_THRESHOLD
        if threads:
            settings.append((-8, 1))  # M_ARENA_MAX
        return all(libc.mallopt(option, value) == 1 for option, value in settings)
    except (OSError, AttributeError):
        return False


def _parse_address(address):
    if address is None:
        return default_address()
    if isinstance(address, int):
        return DEFAULT_HOST, address
    host, port = address
    return host, int(port)


class Socket:
    """A connection to the engine: `send(message)` hands over one Kobj message and
    returns the engine's answer, a Kobj message too.

    `address` is (host, port), a port on the loopback interface, or None for
    $KOVREL_ENGINE or 127.0.0.1:7745. Every operation waits at most `timeout`
    seconds, so a dead engine gives an `EngineError` instead of a hang. After a
    failed exchange the connection is dropped and the next `send` connects anew.
    """

    def __init__(self, address=None, timeout=DEFAULT_TIMEOUT):
        self.host, self.port = _parse_address(address)
        self.timeout = timeout
        self._connection = None
        self._header = bytearray(FRAME_HEADER.size)
        self.connect()

    @property
    def address(self):
        return self.host, self.port

    def __repr__(self):
        state = "connected" if self._connection else "not connected"
        return f"<kovrel.socket.Socket {self.host}:{self.port} {state}>"

    def connect(self):
        """Opens the connection unless it is open already."""
        if self._connection is not None:
            return
        try:
            connection = _socket.create_connection(self.address, timeout=self.timeout)
        except OSError as error:
            raise EngineError(
                f"no Kovrel engine answers at {self.host}:{self.port} ({error.strerror or error}). "
                f"Start the stand-in engine with `python standin/engine.py --port {self.port}`, "
                f"or point ${ADDRESS_VARIABLE} (host:port) at a running engine."
            ) from error
        connection.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, 1)
        connection.setsockopt(_socket.SOL_SOCKET, _socket.SO_SNDBUF, BUFFER_SIZE)
        connection.setsockopt(_socket.SOL_SOCKET, _socket.SO_RCVBUF, BUFFER_SIZE)
        self._connection = connection

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def send(self, message):
        """Sends one Kobj message and returns the engine's answer (a message of the same class).

        Raises `EngineError`, naming the engine's address, when the engine cannot
        be reached, closes the connection or does not answer in time.
        """
        payload = message.SerializeToString()
        self.connect()
        try:
            self._send_frame(payload)
            answer = self._receive_frame()
        except OSError as error:
            self.close()
            reason = "no answer in time" if isinstance(error, _socket.timeout) else str(error)
            raise EngineError(f"sending to the Kovrel engine at {self.host}:{self.port} failed: {reason}") from error
        reply = type(message)()
        reply.ParseFromString(answer)
        return reply

    def _send_frame(self, payload):
        # Header and payload leave in one call where the kernel takes them whole;
        # the payload is never copied into a bigger buffer.
        parts = [FRAME_HEADER.pack(len(payload)), memoryview(payload)]
        while parts:
            sent = self._connection.sendmsg(parts)
            while parts and sent >= len(parts[0]):
                sent -= len(parts[0])
                parts.pop(0)
            if parts and sent:
                parts[0] = memoryview(parts[0])[sent:]

    def _receive_frame(self):
        self._receive_into(memoryview(self._header))
        (size,) = FRAME_HEADER.unpack(self._header)
        body = bytearray(size)
        self._receive_into(memoryview(body))
        return body

    def _receive_into(self, view):
        while len(view):
            count = self._connection.recv_into(view)
            if count == 0:
                raise ConnectionResetError("the engine closed the connection")
            view = view[count:]
