"""Stands in for the Kovrel engine: a loopback server that parses, answers and keeps every message it receives.

    make engine [PORT=N]          # sets up first, on a fresh machine too
    python standin/engine.py [--port N] [--quiet] [--max-frame BYTES]
                             [--max-connections N] [--frame-timeout SECONDS]

Each connection carries frames both ways: an 8-byte big-endian length, then one
serialised Kobj message. The engine answers every message with one frame, a
Kobj of opcode RETURN with the id and name of the message answered; the answer
to a load lists the handles (id and unique name) of what it loaded in its
`load.load_tag`. A frame that is not a Kobj message, is larger than the maximum
or stalls halfway ends that connection with a log line; the engine carries on.
A frame's memory is taken as its bytes arrive, never on the word of its header,
and at most `max_connections` connections are served at once.

The scene is kept per unique name, each object the sum of the changes sent for
it. A purge empties it, a delete removes one object, a save writes it to the
".kvl" file named in the message, and a load of such a file brings its objects
back. Any other existing file loads as one object named after the file.
"""
import argparse
import errno
import os
import socket
import sys
import threading

from google.protobuf import text_format

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj
from kovrel.socket import DEFAULT_PORT, FRAME_HEADER, keep_large_buffers

HOST = "127.0.0.1"  # loopback only: the engine reads and writes the files that messages name
PROTOBUF_LIMIT = (2 << 30) - 1  # the message library's own limit for one message
DEFAULT_MAX_FRAME = 1 << 30  # the largest frame taken: room for real tensors, not for a stray header
DEFAULT_MAX_CONNECTIONS = 64  # connections served at once; more are refused with a log line
DEFAULT_FRAME_TIMEOUT = 60.0  # seconds a frame that has begun may pause between its bytes
FIRST_READ = 64 << 10  # a connection's first buffer; it doubles as a frame's bytes arrive
SCENE_FILE_MAGIC = b"KVL-STANDIN-SCENE\n"


class MalformedFrame(Exception):
    pass


class Engine:
    """The stand-in engine. `start()` serves on a background thread, `serve_forever()` on the caller's.

    `received` holds every message parsed, in arrival order (when `keep` is true);
    `scene` maps unique names to the objects' current state; `log` is called
    with one line per message received and per connection dropped or refused.
    `max_frame` is the largest frame taken (in bytes), `max_connections` the
    most connections served at once, `frame_timeout` how long (in seconds) a
    frame that has begun may pause; a connection may idle between frames.
    """

    def __init__(self, host=HOST, port=0, log=print, keep=True, max_frame=DEFAULT_MAX_FRAME,
                 max_connections=DEFAULT_MAX_CONNECTIONS, frame_timeout=DEFAULT_FRAME_TIMEOUT):
        self.received = []
        self.scene = {}
        self.log = log or (lambda line: None)
        self.keep = keep
        self.max_frame = min(max_frame, PROTOBUF_LIMIT)
        self.max_connections = max_connections
        self.frame_timeout = frame_timeout
        self._lock = threading.Lock()
        self._next_id = 1 << 32  # ids of loaded objects, apart from the clients' own
        self._listener = socket.create_server((host, port))
        self.address = self._listener.getsockname()[:2]
        self._connections = set()
        self._threads = []
        self._stopping = False

    # --- serving -----------------------------------------------------------------

    def start(self):
        thread = threading.Thread(target=self.serve_forever, name="kovrel-engine", daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()
        return self

    def serve_forever(self):
        while True:
            try:
                connection, peer = self._listener.accept()
            except OSError:
                break
            thread = threading.Thread(target=self._serve, args=(connection, peer), daemon=True)
            with self._lock:
                if self._stopping:
                    connection.close()
                    break
                full = len(self._connections) >= self.max_connections
                if not full:
                    self._connections.add(connection)
                    self._threads = [t for t in self._threads if t.is_alive()]
                    self._threads.append(thread)
            if full:
                self.log(f"engine: refusing the connection from {_client(peer)}: "
                         f"{self.max_connections} connections are open, the most served at once")
                connection.close()
                continue
            thread.start()

    def stop(self):
        with self._lock:
            self._stopping = True
            connections = list(self._connections)
            threads = list(self._threads)
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    def _serve(self, connection, peer):
        client = _client(peer)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with connection:  # closed only once the reason is logged
            try:
                self._converse(connection)
            except MalformedFrame as error:
                self.log(f"engine: dropping the connection from {client}: {error}")
            except MemoryError:
                self.log(f"engine: dropping the connection from {client}: no memory left for its frame")
            except OSError as error:
                if not self._stopping:
                    self.log(f"engine: the connection from {client} failed: {error}")
        with self._lock:
            self._connections.discard(connection)

    def _converse(self, connection):
        """Answers frame after frame until the client leaves.

        The buffer is kept for the connection's next frame; it grows only as
        bytes arrive, so a header alone claims no memory.
        """
        buffer = bytearray(FIRST_READ)
        header = bytearray(FRAME_HEADER.size)
        while True:
            connection.settimeout(None)  # between frames a client may idle
            if not self._receive_into(connection, memoryview(header)):
                return
            (size,) = FRAME_HEADER.unpack(header)
            if size > self.max_frame:
                raise MalformedFrame(f"a frame of {size} bytes is larger than the {self.max_frame} bytes "
                                     f"the engine takes (--max-frame)")
            self._receive_frame(connection, buffer, size)
            answer = self.handle(self._parse(memoryview(buffer)[:size]), size)
            connection.sendall(FRAME_HEADER.pack(answer.ByteSize()) + answer.SerializeToString())

    def _receive_into(self, connection, view):
        """Fills `view`; False when the peer closed before the first byte. Once the
        first byte is in, the rest must follow within `frame_timeout` of each other."""
        first = True
        while len(view):
            try:
                count = connection.recv_into(view)
            except socket.timeout:
                raise MalformedFrame(f"the frame stalled: no bytes for {self.frame_timeout:g} s") from None
            if count == 0:
                if first:
                    return False
                raise MalformedFrame("the connection ended inside a frame")
            if first:
                connection.settimeout(self.frame_timeout)
                first = False
            view = view[count:]
        return True

    def _receive_frame(self, connection, buffer, size):
        """Reads `size` bytes into the front of `buffer`, doubling it as they arrive."""
        received = 0
        while received < size:
            if received == len(buffer):
                buffer.extend(bytes(min(size, 2 * len(buffer)) - len(buffer)))
            end = min(size, len(buffer))
            if not self._receive_into(connection, memoryview(buffer)[received:end]):
                raise MalformedFrame("the connection ended inside a frame")
            received = end

    @staticmethod
    def _parse(frame):
        message = Kobj()
        try:
            message.ParseFromString(frame)
        except Exception as error:  # the message library's DecodeError
            raise MalformedFrame(f"a frame of {len(frame)} bytes is not a Kobj message ({error})") from None
        return message

    # --- what a message does -------------------------------------------------------

    def handle(self, message, size):
        """Applies one message to the scene and returns the answer."""
        payload = message.WhichOneof("data") or "-"
        operation = "" if message.opcode == Opcode.DEFAULT else "  " + Opcode.Name(message.opcode)
        self.log(f"engine: {message.type or '-':<12} {payload:<12} {size:>10} bytes  {message.name}{operation}")
        if message.HasField("debug"):
            self.log(f"engine: debug {_describe(message)}")
        answer = Kobj(id=message.id, name=message.name, opcode=Opcode.RETURN)
        with self._lock:
            if self.keep:
                self.received.append(message)
            if message.opcode == Opcode.REMOVE:
                self.scene.pop(message.name, None)
            elif payload == "purge":
                self.scene.clear()
            elif payload == "dismiss":
                self.log("engine: the window would close now")
            elif message.type == "Save":
                self._save(message.filepath[-1] if message.filepath else "")
            elif message.type == "Load":
                for path in message.filepath:
                    for object_id, name in self._load(path):
                        answer.load.load_tag.add(id=object_id, tag=name)
            else:
                self._remember(message)
        return answer

    def _remember(self, message):
        state = message
        if self.keep:
            state = Kobj()
            state.CopyFrom(message)
        earlier = self.scene.get(message.name)
        if earlier is not None:
            complete(state, earlier)
        state.ClearField("debug")
        state.ClearField("opcode")
        self.scene[message.name] = state

    def _save(self, path):
        try:
            with open(path, "wb") as file:
                file.write(SCENE_FILE_MAGIC)
                for state in self.scene.values():
                    data = state.SerializeToString()
                    file.write(FRAME_HEADER.pack(len(data)) + data)
        except OSError as error:
            self.log(f"engine: cannot save the scene to {path!r}: {error}")
            return
        self.log(f"engine: saved {len(self.scene)} objects to {path}")

    def _load(self, path):
        """(id, unique name) of each object that the file holds."""
        try:
            with open(path, "rb") as file:
                data = file.read()
        except OSError as error:
            self.log(f"engine: cannot load {path!r}: {error.strerror or error}")
            return []
        if not data.startswith(SCENE_FILE_MAGIC):
            object_id = self._new_id()
            name = f"{os.path.basename(path) or 'file'}-{object_id}"
            self.scene[name] = Kobj(id=object_id, type="File", name=name, filepath=[path])
            return [(object_id, name)]
        loaded = []
        view = memoryview(data)[len(SCENE_FILE_MAGIC) :]
        try:
            while len(view):
                (size,) = FRAME_HEADER.unpack(view[: FRAME_HEADER.size])
                state = Kobj()
                state.ParseFromString(view[FRAME_HEADER.size : FRAME_HEADER.size + size])
                view = view[FRAME_HEADER.size + size :]
                self.scene[state.name] = state
                loaded.append((state.id, state.name))
        except Exception as error:  # a damaged scene file: keep what came before
            self.log(f"engine: {path!r} is damaged after {len(loaded)} objects: {error}")
        return loaded

    def _new_id(self):
        self._next_id += 1
        return self._next_id


def complete(changes, earlier):
    """Completes `changes`, what an object sent last, with what its `earlier` state holds
    and the changes leave out: the object's state now.

    A list sent again replaces the earlier one (arrays, chart series and paths
    travel whole), as does a point, colour or wrapped value; payloads, cameras
    and gradients complete field by field, maps key by key.
    """
    present = {field.name for field, _ in changes.ListFields()}
    for field, value in earlier.ListFields():
        name = field.name
        if name in present:
            if _is_map(field):
                _complete_map(getattr(changes, name), value, field)
            elif field.message_type is not None and not field.is_repeated and _completes_by_field(field):
                complete(getattr(changes, name), value)
            continue
        oneof = field.containing_oneof
        if oneof is not None and changes.WhichOneof(oneof.name) is not None:
            continue  # the changes chose another member
        if field.is_repeated:
            getattr(changes, name).MergeFrom(value)
        elif field.message_type is None:
            setattr(changes, name, value)
        else:
            getattr(changes, name).CopyFrom(value)


def _is_map(field):
    return field.message_type is not None and field.message_type.GetOptions().map_entry


def _complete_map(target, earlier, field):
    holds_messages = field.message_type.fields_by_name["value"].message_type is not None
    for key in earlier:
        if key in target:
            continue
        if holds_messages:
            target[key].CopyFrom(earlier[key])
        else:
            target[key] = earlier[key]


def _completes_by_field(field):
    """Payloads complete field by field, and so does any message made of messages."""
    if field.containing_type is Kobj.DESCRIPTOR and field.containing_oneof is not None:
        return True
    return any(sub.message_type is not None for sub in field.message_type.fields)


def _client(peer):
    return "%s:%d" % peer[:2]


def _describe(message, limit=200):
    """The message as text, with long byte strings shortened."""
    text = text_format.MessageToString(message, as_one_line=True)
    return text if len(text) <= limit else text[:limit] + "..."


def _number(kind, low, high):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is outside {low}..{high}")
        return value

    return parse


def main(argv=None):
    parser = argparse.ArgumentParser(description="The stand-in Kovrel engine, serving on loopback.")
    parser.add_argument("--port", type=_number(int, 0, 65535), default=DEFAULT_PORT,
                        help=f"the port to serve on, 0 for any free one (default {DEFAULT_PORT})")
    parser.add_argument("--quiet", action="store_true", help="log nothing")
    parser.add_argument("--max-frame", type=_number(int, 1, PROTOBUF_LIMIT), default=DEFAULT_MAX_FRAME,
                        metavar="BYTES", help=f"the largest frame taken (default {DEFAULT_MAX_FRAME}, 1 GiB)")
    parser.add_argument("--max-connections", type=_number(int, 1, 1 << 16), default=DEFAULT_MAX_CONNECTIONS,
                        metavar="N", help=f"connections served at once (default {DEFAULT_MAX_CONNECTIONS})")
    parser.add_argument("--frame-timeout", type=_number(float, 0.001, 1e6), default=DEFAULT_FRAME_TIMEOUT,
                        metavar="SECONDS",
                        help=f"how long a frame that has begun may pause (default {DEFAULT_FRAME_TIMEOUT:g})")
    args = parser.parse_args(argv)

    def log(line):
        print(line, flush=True)

    try:
        engine = Engine(port=args.port, log=None if args.quiet else log, keep=False, max_frame=args.max_frame,
                        max_connections=args.max_connections, frame_timeout=args.frame_timeout)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            print(f"engine: port {args.port} on {HOST} is taken", file=sys.stderr)
        else:
            print(f"engine: cannot serve on {HOST}:{args.port}: {error.strerror or error}", file=sys.stderr)
        return 1
    keep_large_buffers(threads=True)
    host, port = engine.address
    print(f"engine: listening on {host}:{port}", flush=True)
    try:
        engine.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        engine.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
