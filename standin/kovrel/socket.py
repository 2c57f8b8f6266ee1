"""Stands in for the platform's engine connection: one TCP connection to the Kovrel engine."""
import operator
import os
import select
import socket as _socket
import struct
import threading
import time

from kovrel._socket_steps import exchange as _exchange

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 7745
DEFAULT_TIMEOUT = 30.0

# Where the engine listens when no address is given: "host:port", "port" or unset.
ADDRESS_VARIABLE = "KOVREL_ENGINE"

# Every frame, both ways, is an 8-byte big-endian length followed by one
# serialised Kobj message.
FRAME_HEADER = struct.Struct("!Q")

# struct timeval, for the kernel's time limits on reads and writes.
TIME_VALUE = struct.Struct("@ll")

# Large socket buffers let one big frame cross loopback in few system calls.
BUFFER_SIZE = 4 << 20

# The largest answer taken from the engine. Answers are small (the answer to a
# load lists the handles of what it loaded, some tens of bytes each), so a
# larger header means a broken or foreign peer, not a big answer.
MAX_ANSWER_SIZE = 16 << 20

# An answer is read into this much reused space; a larger one gets its own buffer.
ANSWER_BUFFER_SIZE = 64 << 10

# The clock of the time limits.
_monotonic = time.monotonic

# Shown wherever a user is told how to start an engine.
START_COMMAND = "make engine"

__all__ = ["Socket", "EngineError", "default_address", "keep_large_buffers"]


class EngineError(ConnectionError):
    """The engine could not be reached, or a message to it did not get through."""


class _BadAnswer(Exception):
    """What the engine sent back is not an answer."""


def default_address():
    """(host, port) from $KOVREL_ENGINE ("host:port", "[IPv6 host]:port", "port" or a host alone),
    else the loopback default."""
    text = os.environ.get(ADDRESS_VARIABLE, "").strip()
    if not text:
        return DEFAULT_HOST, DEFAULT_PORT
    try:
        return _split_address(text)
    except ValueError as error:
        raise EngineError(f"{ADDRESS_VARIABLE}={text!r} is not an engine address (host:port): {error}") from None


def _split_address(text):
    """(host, port) from "host:port", "[IPv6 host]:port", "port" or a host alone.

    An empty host is the loopback default and a missing port the default port.
    A host with two colons or more is an IPv6 address, with or without its
    brackets; without them it takes no port ("::1:7745" is an address of its
    own), so a port after an IPv6 host needs the brackets.
    """
    text = text.strip()
    if not text:
        return DEFAULT_HOST, DEFAULT_PORT
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket:
            raise ValueError("the '[' before the IPv6 host is never closed with ']'")
        if rest and not rest.startswith(":"):
            raise ValueError(f"after the bracketed host comes ':port' or nothing, not {rest!r}")
        if not host:
            raise ValueError("the brackets hold no host")
        return _checked_host(host, ipv6=True), _checked_port_text(rest[1:]) if rest else DEFAULT_PORT
    if text.count(":") > 1:
        return _checked_host(text, ipv6=True), DEFAULT_PORT
    host, colon, port = text.rpartition(":")
    if not colon:
        if text.isascii() and text.isdigit():
            return DEFAULT_HOST, _checked_port_text(text)
        return _checked_host(text), DEFAULT_PORT
    return _checked_host(host) if host else DEFAULT_HOST, _checked_port_text(port)


def _checked_host(host, ipv6=False):
    """`host` when it can name a host: no space or control character in it, a name that
    the resolver can take (IDNA: no empty label, none over 63 characters), and an IPv6
    address (a "%zone" may follow) when it holds a colon or came in brackets."""
    if any(character.isspace() or not character.isprintable() for character in host):
        raise ValueError(f"the host {host!r} holds a space or a control character")
    try:
        host.encode("idna")  # what the resolver does with the host before looking it up
    except UnicodeError as error:
        reason = error.__cause__ or error  # the codec wraps the label's fault in its own words
        raise ValueError(f"the host {host!r} is not a host name ({reason})") from None
    if ipv6 or ":" in host:
        address, _, zone = host.partition("%")
        try:
            _socket.inet_pton(_socket.AF_INET6, address)
        except (OSError, ValueError):
            raise ValueError(f"the host {host!r} is not an IPv6 address") from None
        if "%" in host and not zone:
            raise ValueError(f"the host {host!r} names no zone after '%'")
        if ":" in zone:
            raise ValueError(f"the zone {zone!r} of the host {host!r} is not an interface name")
    elif "[" in host or "]" in host:
        raise ValueError(f"the host {host!r} holds a bracket, which only encloses an IPv6 host")
    return host


def _checked_port_text(port):
    if not (port.isascii() and port.isdigit()):
        raise ValueError(f"the port {port!r} is not a number")
    if len(port.lstrip("0")) > 5:
        raise ValueError(f"the port {port} is outside 1..65535")
    return _checked_port(int(port))


def _checked_port(port):
    if not 1 <= port <= 65535:
        raise ValueError(f"the port {port} is outside 1..65535")
    return port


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
    try:
        if isinstance(address, str):
            return _split_address(address)
        if isinstance(address, int) and not isinstance(address, bool):
            return DEFAULT_HOST, _checked_port(address)
        if not isinstance(address, (tuple, list)) or len(address) != 2:
            raise ValueError("it is neither a text, a port nor a (host, port) pair")
        host, port = address
        if not isinstance(host, str):
            raise ValueError(f"the host {host!r} is not a str")
        return _checked_host(host) if host else DEFAULT_HOST, _port_value(port)
    except ValueError as error:
        raise ValueError(f"address {address!r} is not an engine address (host:port): {error}") from None


def _port_value(port):
    """The port of a (host, port) pair: an integer, or its ASCII digits."""
    if isinstance(port, str):
        return _checked_port_text(port)
    if isinstance(port, bool):
        raise ValueError(f"the port {port!r} is not a number")
    try:
        return _checked_port(operator.index(port))
    except TypeError:
        raise ValueError(f"the port {port!r} is not a whole number") from None


def _start_hint(port):
    """The command that starts the stand-in engine on `port`."""
    return START_COMMAND if port == DEFAULT_PORT else f"{START_COMMAND} PORT={port}"


class Socket:
    """A connection to the engine: `send(message)` hands over one Kobj message and
    returns the engine's answer, a Kobj message too.

    `address` is (host, port), a port on the loopback interface, the text
    "host:port" ("[::1]:7745" for an IPv6 host; a host alone takes port 7745),
    or None for $KOVREL_ENGINE or 127.0.0.1:7745. Connecting and each write wait
    at most `timeout` seconds, and so does the whole read of an answer, so a
    dead or mute engine gives an `EngineError` instead of a hang. Answers above
    `MAX_ANSWER_SIZE` bytes are refused. Every failed exchange raises
    `EngineError` naming the engine's address and drops the connection; the next
    `send` connects anew. A connection that the engine closed while it was idle
    (the engine gives the place of its longest idle connection to a new client)
    is noticed before the next send, which connects anew without an error.

    Several threads may share one `Socket` (and so one `Context`): it runs one
    exchange at a time, from writing a message to reading its answer, so each
    thread gets the answer to its own message while the others wait their turn.
    A send made on a thread that is inside an exchange on this connection
    already (from a signal handler) is refused at once with `EngineError`, and
    the exchange it interrupted goes on to its own answer. A send begun inside
    another exchange of its thread, or inside an update that was itself begun
    inside another update or exchange of its thread (from a signal handler, or
    from code that an update runs), waits for this connection to come free of
    other threads' exchanges at most `timeout` seconds, and is then refused
    with `EngineError` (at once where `timeout` is None): a thread that holds
    the connection may be waiting for what the sending thread holds. Any other
    send, one from code that an ordinary update runs among them, waits its
    turn however long other threads' exchanges queue up: its thread holds no
    connection that they could be waiting for. An exchange that did
    not end with its whole answer (it failed, or something interrupted it
    anywhere) leaves the connection out of step: it is never used for another
    exchange, and the next send connects anew.
    """

    def __init__(self, address=None, timeout=DEFAULT_TIMEOUT):
        self.host, self.port = _parse_address(address)
        self.timeout = timeout
        self._connection = None
        self._hang_up = None  # polls the open connection for the engine's hang-up
        # One exchange at a time: held from the check for a hang-up to the parsed
        # answer, and while the connection opens or closes.
        self._lock = threading.RLock()
        # The thread inside an exchange, if any.
        self._exchanging = None
        # False from writing a frame until its whole answer is read.
        self._in_step = True
        self._answer = memoryview(bytearray(ANSWER_BUFFER_SIZE))
        self.connect()

    @property
    def address(self):
        return self.host, self.port

    def __repr__(self):
        state = "connected" if self._connection else "not connected"
        return f"<kovrel.socket.Socket {self._where} {state}>"

    @property
    def _where(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    def connect(self):
        """Opens the connection unless it is open already."""
        with self._lock:
            if self._connection is None:
                self._open()

    def _open(self):
        try:
            connection = _socket.create_connection(self.address, timeout=self.timeout)
        except OSError as error:
            raise EngineError(
                f"no Kovrel engine answers at {self._where} ({error.strerror or error}). "
                f"Start the stand-in engine with `{_start_hint(self.port)}` in the kovrel checkout, "
                f"or point ${ADDRESS_VARIABLE} (host:port) at a running engine."
            ) from error
        connection.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, 1)
        connection.setsockopt(_socket.SOL_SOCKET, _socket.SO_SNDBUF, BUFFER_SIZE)
        connection.setsockopt(_socket.SOL_SOCKET, _socket.SO_RCVBUF, BUFFER_SIZE)
        # The kernel keeps the time limits: a Python-level timeout would poll
        # before every read and write.
        connection.settimeout(None)
        _set_time_limit(connection, _socket.SO_SNDTIMEO, self.timeout)
        _set_time_limit(connection, _socket.SO_RCVTIMEO, self.timeout)
        hang_up = select.poll()
        hang_up.register(connection, select.POLLIN)
        self._connection, self._hang_up = connection, hang_up
        self._in_step = True

    def close(self):
        with self._lock:
            if self._connection is not None:
                self._connection.close()
                self._connection = self._hang_up = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def send(self, message):
        """Sends one Kobj message and returns the engine's answer (a message of the same class).

        Raises `EngineError`, naming the engine's address, when the engine cannot
        be reached, closes the connection, does not answer in time or answers
        with something that is not an answer.
        """
        return _exchange(self, message.SerializeToString(), type(message))

    def send_serialized(self, payload, answer_type):
        """Sends a message already serialised (`payload`, its bytes) and returns the
        engine's answer as an `answer_type` message; otherwise as `send`.

        For a sender that holds the bytes already: the scene-object base
        serialises a message once, then lets the object go on writing its next one.
        """
        return _exchange(self, payload, answer_type)

    def _exchange_in_turn(self, payload, answer_type):
        """One exchange, for the connection's native step (`kovrel._socket_steps.exchange`),
        which holds the connection for it, as this thread's, and refuses a send that this
        thread makes inside it."""
        connection = self._connection
        if connection is not None and (not self._in_step or self._hang_up.poll(0)):
            # Out of step (an exchange ended without its whole answer), or
            # something arrived between exchanges: the engine closed the idle
            # connection (or sent what no request asked for). Start afresh.
            self.close()
            connection = None
        if connection is None:
            self._open()
            connection = self._connection
        self._in_step = False
        try:
            if len(payload) <= ANSWER_BUFFER_SIZE:  # small: one copy costs less than the bookkeeping
                connection.sendall(FRAME_HEADER.pack(len(payload)) + payload)
            else:
                self._send_frame(payload)
            answer = self._receive_frame()
            self._in_step = True
            reply = answer_type()
            try:
                reply.ParseFromString(answer)
            except Exception as error:  # the message library's DecodeError
                raise _BadAnswer(f"the answer is not a {answer_type.__name__} message ({error})") from None
            return reply
        except Exception as error:
            self.close()
            raise EngineError(f"sending to the Kovrel engine at {self._where} failed: {_reason(error)}") from error
        except BaseException:
            self.close()  # interrupted halfway, the stream is out of step with the frames
            raise

    def _refusal(self):
        """The refusal of a send made inside this thread's own exchange on this connection."""
        return EngineError(
            f"a send to the Kovrel engine at {self._where} was refused: this thread is in the middle "
            "of another exchange on the same connection (a send from a signal handler?), whose answer "
            "is still on its way"
        )

    def _busy_refusal(self):
        """The refusal of a nested send (one begun inside another update or exchange of its thread)
        that another thread's exchange on this connection kept waiting for `timeout` seconds."""
        if self.timeout is None:
            waited = ("is under way, and the connection has no timeout to wait within; that thread may be "
                      "waiting for what this one holds")
        else:  # one exchange or a queue of them, each maybe short: the wait is what the words tell
            waited = (f"was under way, and the connection did not come free within the connection's timeout "
                      f"({self.timeout:g} s); a thread that holds it may be waiting for what this one holds")
        return EngineError(
            f"a send to the Kovrel engine at {self._where} was refused: this thread is in the middle of "
            "another exchange or update that has not ended (a send from a signal handler?), and another "
            f"thread's exchange on this connection {waited}"
        )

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
        """The answer's bytes, read within `timeout` seconds all told.

        The first read waits the whole timeout and mostly brings the whole
        answer; each later one waits what is left of it.
        """
        started = _monotonic()
        count = self._connection.recv_into(self._answer)
        if count >= FRAME_HEADER.size:
            end = FRAME_HEADER.size + FRAME_HEADER.unpack_from(self._answer)[0]
            if count == end:  # the whole answer, at once
                return self._answer[FRAME_HEADER.size : end]
        elif count == 0:
            raise ConnectionResetError("the engine closed the connection")
        deadline = None if self.timeout is None else started + self.timeout
        while count < FRAME_HEADER.size:
            count += self._read_into(self._answer[count:], deadline)
        (size,) = FRAME_HEADER.unpack_from(self._answer)
        if size > MAX_ANSWER_SIZE:
            raise _BadAnswer(f"an answer of {size} bytes is larger than the {MAX_ANSWER_SIZE} bytes an answer may take")
        end = FRAME_HEADER.size + size
        if count > end:
            raise _BadAnswer(f"the engine sent {count - end} bytes more than its answer")
        if end <= len(self._answer):
            while count < end:
                count += self._read_into(self._answer[count:end], deadline)
            return self._answer[FRAME_HEADER.size : end]
        body = memoryview(bytearray(size))
        body[: count - FRAME_HEADER.size] = self._answer[FRAME_HEADER.size : count]
        received = count - FRAME_HEADER.size
        while received < size:
            received += self._read_into(body[received:], deadline)
        return body

    def _read_into(self, view, deadline=None):
        """One read; with a deadline, it waits only what is left until then."""
        connection = self._connection
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise _socket.timeout("timed out")
            _set_time_limit(connection, _socket.SO_RCVTIMEO, left)
        try:
            count = connection.recv_into(view)
        finally:
            if deadline is not None:
                _set_time_limit(connection, _socket.SO_RCVTIMEO, self.timeout)
        if count == 0:
            raise ConnectionResetError("the engine closed the connection")
        return count


def _set_time_limit(connection, option, seconds):
    """Has the kernel end a blocked read or write after `seconds` (None: never)."""
    if seconds is None:
        whole, micro = 0, 0
    else:
        micro = max(1, round(seconds * 1e6))  # zero would mean never
        whole, micro = divmod(micro, 1_000_000)
    connection.setsockopt(_socket.SOL_SOCKET, option, TIME_VALUE.pack(whole, micro))


def _reason(error):
    """What went wrong in an exchange, in words."""
    if isinstance(error, (_socket.timeout, BlockingIOError)):  # a kernel time limit ends in EAGAIN
        return "no answer in time"
    if isinstance(error, (OSError, _BadAnswer)):
        return str(error)
    return f"{type(error).__name__}: {error}"
