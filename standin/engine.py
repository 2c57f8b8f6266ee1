"""Stands in for the Kovrel engine: a loopback server that parses, answers and keeps every message it receives.

    make engine [PORT=N]          # sets up first, on a fresh machine too
    python standin/engine.py [--port N] [--quiet] [--max-frame BYTES]
                             [--max-connections N] [--frame-timeout SECONDS]

Each connection carries frames both ways: an 8-byte big-endian length, then one
serialised Kobj message. The engine answers every message with one frame, a
Kobj of opcode RETURN with the id and name of the message answered; the answer
to a load lists the handles (id and unique name) of what it loaded in its
`load.load_tag`. A frame that is not a Kobj message, is larger than the maximum,
stalls halfway, or cannot be handled ends that connection with a log line, and
so does one whose bytes fall behind 1 MiB a second once it has had a second,
whatever size its header announces; the engine carries on. A message whose
answer would be larger than a client takes (a name of 16 MiB, or a load of
more handles than that) is not applied and ends its connection too, and so
does a load for whose files no memory is left. A frame's memory is taken as
its bytes arrive, never on the word of its header, and given back once the
frame is handled and its client pauses for a second. At
most `max_connections` connections are served at once: a connection that has
been quiet for a second or more keeps its place until a new client needs it,
then the one quiet longest is closed (a client's `Socket` notices and connects
anew on its next send); while no connection has been quiet that long, a new
one is refused. A connection that cannot be accepted or served (no file
descriptor, memory or thread left for it) is refused with a log line, and the
engine carries on, pausing briefly after a failed accept; one whose thread dies
before it begins to serve it is closed with a log line within 10 s. Only
closing its listener ends serving.

The scene is kept per unique name, each object the sum of the changes sent for
it. A purge empties it, a delete removes one object, a save writes it to the
".kvl" file named in the message, and a load of such a file brings its objects
back. A save writes a new file beside the old one and only then moves it into
place, so a save that fails (a full disk) leaves the earlier file whole. A
load of a damaged scene file brings back the whole objects before the damage
and says so. Any other regular file loads as one object named after the file;
a path that is not a regular file (a directory, a pipe, a device) is refused.
A load holds no more than the scene will: a path it names again is read once,
and of the objects of one name only the one it applies is kept. Files are
read and written outside the lock that guards the scene, so a slow disk never
holds up another client.

A log line that cannot be written (standard output closed) is dropped, and
serving goes on; standard error hears of it once.
"""
import _thread
import argparse
import contextlib
import errno
import heapq
import os
import secrets
import socket
import stat
import sys
import threading
import time

from google.protobuf import text_format

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj
from kovrel.proto.ingest_schema import Load, LoadTag
from kovrel.socket import DEFAULT_PORT, FRAME_HEADER, MAX_ANSWER_SIZE, keep_large_buffers

HOST = "127.0.0.1"  # loopback only: the engine reads and writes the files that messages name
PROTOBUF_LIMIT = (2 << 30) - 1  # the message library's own limit for one message
DEFAULT_MAX_FRAME = 1 << 30  # the largest frame taken: room for real tensors, not for a stray header
DEFAULT_MAX_CONNECTIONS = 64  # connections served at once; an idle one gives way, else more are refused
DEFAULT_FRAME_TIMEOUT = 60.0  # seconds a frame that has begun may pause between its bytes
FRAME_GRACE = 1.0  # seconds a frame may take before it must keep up FRAME_FLOOR_RATE
FRAME_FLOOR_RATE = 1 << 20  # bytes a second that a frame keeps up as it arrives, once its grace is over
QUIET_BEFORE_GIVING_WAY = 1.0  # seconds a connection is quiet before its place may go to a new client
FIRST_READ = 64 << 10  # a connection's first buffer; it doubles as a frame's bytes arrive
RELEASE_AFTER = 1.0  # seconds a client is quiet after a frame before the frame's memory goes back;
# a client that sends frame after frame keeps its buffer meanwhile
DEBUG_TEXT_LIMIT = 200  # characters of a debug frame that its log line shows
NAME_TEXT_LIMIT = 200  # characters of an object's name (or kind) that a message's log line shows
PATH_TEXT_LIMIT = 1000  # characters of a file's path that a log line shows
SCENE_FILE_MAGIC = b"KVL-STANDIN-SCENE\n"
ACCEPT_PAUSE = 0.1  # seconds the engine waits after a failed accept before it accepts again
ACCEPT_FAILURE_LOG_EVERY = 10.0  # seconds between the log lines of an accept failure that repeats
START_TIMEOUT = 10.0  # seconds a connection's new thread has to begin serving it before the engine gives up on it


class MalformedFrame(Exception):
    pass


class Engine:
    """The stand-in engine. `start()` serves on a background thread, `serve_forever()` on the caller's.

    `received` holds every message parsed, in arrival order (when `keep` is true);
    `scene` maps unique names to the objects' current state; `log` is called
    with one line per message received and per connection dropped, closed or refused
    (a line that `log` fails to write is dropped). `max_frame` is the largest
    frame taken (in bytes), `max_connections` the most connections served at
    once, `frame_timeout` how long (in seconds) a frame that has begun may
    pause; after its first second, a frame keeps up 1 MiB a second as it
    arrives. A connection may idle between frames until, quiet for a second or
    more, a new client needs its place.
    """

    def __init__(self, host=HOST, port=0, log=print, keep=True, max_frame=DEFAULT_MAX_FRAME,
                 max_connections=DEFAULT_MAX_CONNECTIONS, frame_timeout=DEFAULT_FRAME_TIMEOUT):
        self.received = []
        self.scene = {}
        self.log = _dropping_failures(log) if log else (lambda line: None)
        self.keep = keep
        self.max_frame = min(max_frame, PROTOBUF_LIMIT)
        self.max_connections = max_connections
        self.frame_timeout = frame_timeout
        self._lock = threading.Lock()  # guards the scene, `received` and the ids; never held over I/O
        self._next_id = 1 << 32  # ids of loaded objects, apart from the clients' own
        self._listener = socket.create_server((host, port))
        self.address = self._listener.getsockname()[:2]
        self._connections_lock = threading.Lock()  # guards the five below
        self._connections = {}  # socket -> _Place
        self._starting = {}  # socket -> monotonic time its thread was started, until the thread begins serving it
        self._serving = 0  # connection threads that have begun serving and not yet ended
        self._served_all = threading.Condition(self._connections_lock)  # notified as each of them ends
        self._threads = []  # the threads that `start` began
        self._stopping = False
        self._spare = None  # the serving loop's reserve descriptor, given up to refuse a client when none is left
        self._last_accept_failure = None  # (text, monotonic time) of the accept failure logged last

    # --- serving -----------------------------------------------------------------

    def start(self):
        thread = threading.Thread(target=self.serve_forever, name="kovrel-engine", daemon=True)
        thread.start()
        with self._connections_lock:
            self._threads.append(thread)
        return self

    def serve_forever(self):
        """Accepts and serves connections until the listener is closed (`stop`).

        A connection that cannot be accepted or served (no file descriptor,
        memory or thread left for it) costs that connection only: it is refused
        with a log line, and serving goes on. After a failed accept the engine
        pauses `ACCEPT_PAUSE` seconds, so that a failure that lasts never spins.
        Serving never waits for a connection's thread: one that dies before it
        begins to serve its connection costs that connection only, closed with
        a log line `START_TIMEOUT` seconds after the thread was started.
        """
        self._spare = _open_spare()
        try:
            while True:
                try:
                    if not self._serve_next():
                        break
                except MemoryError as error:  # not even a failure could be handled: the next may find memory
                    with contextlib.suppress(Exception):
                        self._log_accept_failure(error)
                    time.sleep(ACCEPT_PAUSE)
        finally:
            if self._spare is not None:
                os.close(self._spare)
                self._spare = None

    def _serve_next(self):
        """Accepts the next connection and has it served, or refused; False once the engine stops."""
        try:
            self._listener.settimeout(self._close_unstarted())
            connection, peer = self._listener.accept()
        except socket.timeout:  # a connection's thread is due to have begun
            return True
        except (OSError, MemoryError) as error:
            return not self._listener_closed() and self._accept_failed(error)
        return self._take(connection, peer)

    def _listener_closed(self):
        return self._stopping or self._listener.fileno() < 0

    def _accept_failed(self, error):
        """Logs a failed accept, or refuses the connection waiting where the engine ran
        out of file descriptors, then pauses; False once the listener is closed.

        Out of file descriptors, the engine gives up its spare one to take the
        connection waiting, so that its client learns at once rather than waits;
        when a descriptor came free meanwhile, the connection is served instead
        (and nothing is logged or paused). Failures that repeat are logged once
        every `ACCEPT_FAILURE_LOG_EVERY` seconds.
        """
        try:
            if getattr(error, "errno", None) in (errno.EMFILE, errno.ENFILE) and self._spare is not None:
                os.close(self._spare)
                self._spare = None
                try:
                    connection, peer = self._listener.accept()
                except (OSError, MemoryError) as again:
                    if self._listener_closed():
                        return False
                    self._log_accept_failure(again)
                else:
                    self._spare = _open_spare()
                    if self._spare is not None:  # a descriptor came free meanwhile
                        return self._take(connection, peer)
                    connection.close()
                    self.log(f"engine: refusing the connection from {_client(peer)}: no file descriptor is left "
                             f"to serve it ({error.strerror})")
            else:
                self._log_accept_failure(error)
        finally:
            if self._spare is None:
                self._spare = _open_spare()
        time.sleep(ACCEPT_PAUSE)
        return not self._listener_closed()

    def _log_accept_failure(self, error):
        text = getattr(error, "strerror", None) or str(error) or type(error).__name__
        now = time.monotonic()
        last = self._last_accept_failure
        if last is not None and last[0] == text and now - last[1] < ACCEPT_FAILURE_LOG_EVERY:
            return
        self._last_accept_failure = (text, now)
        self.log(f"engine: cannot accept a connection ({text}); trying again in {ACCEPT_PAUSE:g} s")

    def _take(self, connection, peer):
        """Serves a connection just accepted on a thread of its own, or refuses it (no
        place, memory or thread for it); False once the engine stops."""
        try:
            placed = self._place(connection, peer)
        except MemoryError:  # no thread has been started for it: the connection is the engine's alone
            with self._connections_lock:
                self._starting.pop(connection, None)
                self._connections.pop(connection, None)
            connection.close()
            with contextlib.suppress(Exception):
                self.log(f"engine: refusing the connection from {_client(peer)}: no memory was left to serve it")
            return True
        if not placed:
            return not self._stopping
        try:  # never waits for the thread: one that dies starting would hold up serving for good
            _thread.start_new_thread(self._serve, (connection, peer))
        except Exception as error:  # no thread can start: no memory, or a limit
            if self._give_up(connection):
                self.log(f"engine: refusing the connection from {_client(peer)}: its thread could not start "
                         f"({type(error).__name__}: {error})")
        except BaseException:  # Ctrl-C: the engine stops, and the connection with it
            self._give_up(connection)
            raise
        return True

    def _place(self, connection, peer):
        """Gives a connection just accepted a place, for a thread to serve it; False when it
        was closed instead (the engine stops, or no place is free: logged)."""
        with self._connections_lock:
            if self._stopping:
                connection.close()
                return False
            evicted = None
            if len(self._connections) >= self.max_connections:
                evicted = self._close_quiet_longest()
            served = len(self._connections) < self.max_connections
            if served:
                self._connections[connection] = _Place(_client(peer))
                self._starting[connection] = time.monotonic()
        if evicted is not None:
            self.log(f"engine: closing the connection from {evicted.client}, idle for "
                     f"{time.monotonic() - evicted.idle_since:.1f} s, to serve {_client(peer)}: "
                     f"{self.max_connections} connections are open, the most served at once")
        if not served:
            self.log(f"engine: refusing the connection from {_client(peer)}: "
                     f"{self.max_connections} connections are open, the most served at once, "
                     f"and none has been quiet for {QUIET_BEFORE_GIVING_WAY:g} s")
            connection.close()
        return served

    def _give_up(self, connection):
        """Closes a connection whose thread has not begun to serve it; False when the
        thread has begun (the connection is the thread's to close)."""
        with self._connections_lock:
            if self._starting.pop(connection, None) is None:
                return False
            self._connections.pop(connection, None)
        connection.close()
        return True

    def _close_unstarted(self):
        """Closes, with a log line, each connection whose thread has not begun to serve it
        `START_TIMEOUT` seconds after it was started (it died starting); returns the
        seconds until the next thread starting is due, None when none is starting."""
        while True:
            with self._connections_lock:
                if not self._starting:
                    return None
                connection, started = next(iter(self._starting.items()))  # the oldest: they come in order
                wait = started + START_TIMEOUT - time.monotonic()
                if wait > 0:
                    return wait
                del self._starting[connection]
                place = self._connections.pop(connection)
            connection.close()
            self.log(f"engine: closing the connection from {place.client}: its thread did not begin to serve it "
                     f"within {START_TIMEOUT:g} s")

    def _close_quiet_longest(self):
        """Gives up the place of the connection idle longest, if it has been idle for
        `QUIET_BEFORE_GIVING_WAY` seconds or more; returns its `_Place`. A client that
        merely pauses between its frames keeps its place. Called with the connections' lock held."""
        quiet_since = time.monotonic() - QUIET_BEFORE_GIVING_WAY
        idle = [(place.idle_since, connection) for connection, place in self._connections.items()
                if place.idle_since is not None and place.idle_since <= quiet_since]
        if not idle:
            return None
        _, connection = min(idle, key=lambda item: item[0])
        place = self._connections.pop(connection)
        try:
            connection.shutdown(socket.SHUT_RDWR)  # its thread sees the end and closes it
        except OSError:
            pass
        return place

    def stop(self):
        """Stops serving: closes the listener and every connection, then waits (5 s at
        most) for the threads serving them to end."""
        with self._connections_lock:
            self._stopping = True
            unstarted = list(self._starting)  # no thread will serve these
            self._starting.clear()
            for connection in unstarted:
                self._connections.pop(connection, None)
            connections = list(self._connections)
            threads = list(self._threads)
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for connection in unstarted:
            connection.close()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        for thread in threads:
            if thread.is_alive() and thread is not threading.current_thread():
                thread.join(timeout=max(deadline - time.monotonic(), 0))
        with self._served_all:
            self._served_all.wait_for(lambda: self._serving == 0, timeout=max(deadline - time.monotonic(), 0))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    def _serve(self, connection, peer):
        """Serves a connection on the thread started for it. A connection given up on
        before this thread began (it came too late, or the engine stops) is left alone.
        Nothing escapes the thread: what ends the connection, and what fails as the
        thread cleans up after it (no memory left, say), is logged in a line of its own."""
        begun = False
        try:
            begun = self._begin(connection)
            if begun:
                self._converse_logged(connection, peer)
        except Exception as error:  # not even the reason could be logged
            with contextlib.suppress(Exception):
                self.log(f"engine: dropping the connection from {_client(peer)}: {_reason(error)}")
        finally:  # closed only once the reason is logged, and its place and memory given back
            if begun:
                self._end(connection, peer)

    def _converse_logged(self, connection, peer):
        """`_converse`, and the reason the connection ended logged."""
        try:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._converse(connection)
        except MalformedFrame as error:
            self.log(f"engine: dropping the connection from {_client(peer)}: {error}")
        except MemoryError:
            self.log(f"engine: dropping the connection from {_client(peer)}: no memory left for its frame")
        except OSError as error:
            if not self._stopping:
                self.log(f"engine: the connection from {_client(peer)} failed: {error}")
        except Exception as error:  # whatever handling one frame raises costs that connection only
            self.log(f"engine: dropping the connection from {_client(peer)}: its frame could not be handled "
                     f"({type(error).__name__}: {error})")

    def _end(self, connection, peer):
        """Gives back the place and the memory of a connection this thread served, and counts
        the thread out; a step that fails is logged in a line of its own, and the rest goes on."""
        try:
            with self._connections_lock:
                self._connections.pop(connection, None)
            connection.close()
            _give_back_memory()
        except Exception as error:
            self._log_failed_clean_up(peer, error)
        try:
            with self._connections_lock:  # the lock of `_served_all`
                self._serving -= 1
                self._served_all.notify_all()
        except Exception as error:  # `stop` then waits its whole time for the threads
            self._log_failed_clean_up(peer, error)

    def _log_failed_clean_up(self, peer, error):
        with contextlib.suppress(Exception):
            self.log(f"engine: cleaning up after the connection from {_client(peer)} failed: {_reason(error)}")

    def _begin(self, connection):
        """Takes the connection for the thread just started for it; False when it was given up on."""
        with self._connections_lock:
            if connection not in self._starting:
                return False
            self._serving += 1
            del self._starting[connection]
            return True

    def _converse(self, connection):
        """Answers frame after frame until the client leaves or its place is given to another.

        A frame's buffer grows only as its bytes arrive, so a header alone
        claims no memory, and shrinks back once the frame is answered.
        """
        buffer = bytearray(FIRST_READ)
        header = bytearray(FRAME_HEADER.size)
        holding = False  # whether a frame was handled since memory was last given back
        while True:
            if not self._set_idle(connection, True):
                return
            count = self._await_frame(connection, header, buffer, holding)
            if count == 0 or not self._set_idle(connection, False):
                return
            started = time.monotonic()
            self._receive_into(connection, memoryview(header)[count:], started, count)
            (size,) = FRAME_HEADER.unpack(header)
            if size > self.max_frame:
                raise MalformedFrame(f"a frame of {size} bytes is larger than the {self.max_frame} bytes "
                                     f"the engine takes (--max-frame)")
            self._receive_frame(connection, buffer, size, started)
            self._answer(connection, memoryview(buffer)[:size])
            holding = True

    def _await_frame(self, connection, header, buffer, holding):
        """Waits as long as it takes for the first bytes of the next frame and reads them
        into `header`; 0 when the client left. When the client is quiet for
        `RELEASE_AFTER` seconds after a frame, the frame's memory goes back to the
        system; a client that sends frame after frame keeps its buffer meanwhile."""
        if holding:
            connection.settimeout(RELEASE_AFTER)
            try:
                return connection.recv_into(header)
            except socket.timeout:
                del buffer[FIRST_READ:]
                _give_back_memory()
        connection.settimeout(None)  # between frames a client may idle
        return connection.recv_into(header)

    def _set_idle(self, connection, idle):
        """Marks the connection idle (between frames) or busy; False once its place was given to another."""
        with self._connections_lock:
            place = self._connections.get(connection)
            if place is not None:
                place.idle_since = time.monotonic() if idle else None
        return place is not None

    def _receive_into(self, connection, view, started, received):
        """Fills `view`, the part of a frame that follows the `received` bytes it brought
        since it began at `started` (monotonic time).

        Once its first `FRAME_GRACE` seconds are over, the frame's bytes keep pace
        with the time at `FRAME_FLOOR_RATE`, whatever size its header announced, so
        a frame dripped byte by byte loses its place within seconds; and no pause
        may last `frame_timeout`. Bytes that have arrived are taken even when the
        engine itself comes late to them.
        """
        while len(view):
            left = started + FRAME_GRACE + received / FRAME_FLOOR_RATE - time.monotonic()
            stalling = self.frame_timeout <= left
            connection.settimeout(self.frame_timeout if stalling else max(left, 0.0))  # 0: what has arrived
            try:
                count = connection.recv_into(view)
            except (socket.timeout, BlockingIOError):
                if stalling:
                    raise MalformedFrame(f"the frame stalled: no bytes for {self.frame_timeout:g} s") from None
                raise MalformedFrame(
                    f"the frame fell behind: {received} bytes in {time.monotonic() - started:.1f} s, slower than "
                    f"{FRAME_FLOOR_RATE >> 20} MiB a second after its first {FRAME_GRACE:g} s") from None
            if count == 0:
                raise MalformedFrame("the connection ended inside a frame")
            view = view[count:]
            received += count

    def _receive_frame(self, connection, buffer, size, started):
        """Reads `size` bytes, the frame that follows its header, into the front of
        `buffer`, doubling it as they arrive."""
        received = 0
        while received < size:
            if received == len(buffer):
                buffer.extend(bytes(min(size, 2 * len(buffer)) - len(buffer)))
            end = min(size, len(buffer))
            self._receive_into(connection, memoryview(buffer)[received:end], started, FRAME_HEADER.size + received)
            received = end

    def _answer(self, connection, frame):
        """Parses and handles one frame and sends the answer; what it made is freed on return."""
        answer = self.handle(self._parse(frame), len(frame))
        frame.release()
        connection.settimeout(self.frame_timeout)
        connection.sendall(FRAME_HEADER.pack(answer.ByteSize()) + answer.SerializeToString())

    @staticmethod
    def _parse(frame):
        message = Kobj()
        try:
            message.ParseFromString(frame)
        except MemoryError:
            raise MalformedFrame(
                f"a frame of {len(frame)} bytes was not applied: no memory was left to parse it") from None
        except Exception as error:  # the message library's DecodeError
            raise MalformedFrame(f"a frame of {len(frame)} bytes is not a Kobj message ({error})") from None
        return message

    # --- what a message does -------------------------------------------------------

    def handle(self, message, size):
        """Applies one message to the scene and returns the answer.

        A message whose answer, which repeats its name (and, for a load, lists the
        handles of what it loads), would be larger than a client takes is not
        applied: MalformedFrame says why. A load reads its files before anything
        changes, so such a load leaves the scene as it was; so does a load for
        whose files no memory is left.
        """
        payload = message.WhichOneof("data") or "-"
        operation = "" if message.opcode == Opcode.DEFAULT else "  " + Opcode.Name(message.opcode)
        self.log(f"engine: {_printable(message.type or '-'):<12} {payload:<12} {size:>10} bytes  "
                 f"{_printable(message.name)}{operation}")
        if message.HasField("debug"):
            self.log(f"engine: debug {_describe(message)}")
        answer = Kobj(id=message.id, name=message.name, opcode=Opcode.RETURN)
        if answer.ByteSize() > MAX_ANSWER_SIZE:
            raise MalformedFrame(f"the message was not applied: its answer, which repeats its name of "
                                 f"{len(message.name)} characters, would take {answer.ByteSize()} bytes, more than "
                                 f"the {MAX_ANSWER_SIZE} bytes a client takes")
        action = _action(message, payload)
        loaded = []
        if action == "load":  # the files are read first: a load whose answer no client takes changes nothing
            loaded, listed = self._gather(message.filepath, answer)
            answer_size = answer.ByteSize()
            if answer_size > MAX_ANSWER_SIZE:
                raise _refused_load(message.filepath, listed, answer_size)
        state = message
        if action == "remember" and self.keep:  # `received` keeps the message as it came
            state = Kobj()
            state.CopyFrom(message)
        with self._lock:  # the scene changes at once; files are read before and written after
            if self.keep:
                self.received.append(message)
            if action == "remove":
                self.scene.pop(message.name, None)
            elif action == "purge":
                self.scene.clear()
            elif action == "remember":
                self._remember(state)
            elif action == "load":
                self.scene.update(loaded)
        if action == "dismiss":
            self.log("engine: the window would close now")
        elif action == "save":
            self._save(message.filepath[-1] if message.filepath else "")
        return answer

    def _remember(self, state):
        """Makes `state`, the changes just sent, the object's state. Called with the lock held."""
        earlier = self.scene.get(state.name)
        if earlier is not None:
            complete(state, earlier)
        state.ClearField("debug")
        state.ClearField("opcode")
        self.scene[state.name] = state

    def _save(self, path):
        with self._lock:
            states = list(self.scene.values())  # kept states are never changed, only replaced
        try:
            with _file_beside(path) as file:
                file.write(SCENE_FILE_MAGIC)
                for state in states:
                    data = state.SerializeToString()
                    file.write(FRAME_HEADER.pack(len(data)) + data)
        except (OSError, ValueError) as error:  # ValueError: a NUL in the path
            self.log(f"engine: cannot save the scene to {_quoted(path)}: {getattr(error, 'strerror', None) or error}")
            return
        self.log(f"engine: saved {len(states)} objects to {_quoted(path)}")

    def _gather(self, paths, answer):
        """Reads the files at `paths` for a load: the states it applies (unique name ->
        the state read last of that name, in the order the names first come) and how
        many objects it lists; `answer` lists the handle (id and unique name) of each,
        path after path, a path named twice listing its objects twice.

        Memory stays at what the scene will hold: a path named again is read once
        (a file other than a scene file loads anew, as one more object), of the
        objects of one name only the one the load applies is kept, and once the
        handles pass what a client takes nothing more is kept, only counted for
        the refusal. A load whose answer no client takes, or for whose files no
        memory is left, is refused (MalformedFrame).
        """
        last = {path: index for index, path in enumerate(paths)}  # a path's objects count as of its last naming
        gathering = _Gathering(answer, ranked=len(last) < len(paths))
        read = {}  # path -> its _SceneRead, False for another regular file, None for one that cannot be read
        for index, path in enumerate(paths):
            if path in read:
                scene = read[path]
                if isinstance(scene, _SceneRead):
                    gathering.list_again(scene)
            else:
                scene = gathering.reading(last[path], again=last[path] > index)
                try:
                    is_scene = self._read(path, scene.take)
                except MemoryError:
                    raise MalformedFrame(f"the load of {_files(paths)} was not applied: no memory was left to read "
                                         f"{_quoted(path)}") from None
                gathering.read(scene, is_scene)
                scene = read[path] = scene if is_scene else is_scene
            if scene is False:
                with self._lock:  # an id a load that is not applied took stays unused
                    object_id = self._new_id()
                name = f"{os.path.basename(path) or 'file'}-{object_id}"
                if gathering.list_file(object_id, name):
                    gathering.keep(index, {name: Kobj(id=object_id, type="File", name=name, filepath=[path])})
        if gathering.tags is None:
            raise _refused_load(paths, gathering.count, gathering.answer_size())
        if not gathering.tags:  # handles taken back (a read that failed halfway) leave no load behind
            answer.ClearField("load")
        return gathering.latest, len(gathering.tags)

    def _read(self, path, take):
        """Reads the file at `path` for a load: hands `take` the state of each whole object
        that a scene file holds, in order; True for a scene file, False for any other
        regular file (it loads as one object), None when it cannot be read (logged).
        A read that finds no memory raises MemoryError."""
        try:
            with _open_regular_file(path) as file:
                if file.read(len(SCENE_FILE_MAGIC)) != SCENE_FILE_MAGIC:
                    return False
                count, damage = _read_scene(file, take)
        except (OSError, ValueError) as error:  # ValueError: a NUL in the path
            self.log(f"engine: cannot load {_quoted(path)}: {getattr(error, 'strerror', None) or error}")
            return None
        if damage is not None:
            self.log(f"engine: {_quoted(path)} is damaged after {count} objects: {damage}")
        return True

    def _new_id(self):
        self._next_id += 1
        return self._next_id


class _Place:
    """A served connection's place: its client, and since when it idles (None inside a
    frame, and until its thread begins to serve it)."""

    __slots__ = ("client", "idle_since")

    def __init__(self, client):
        self.client = client
        self.idle_since = None


class _Gathering:
    """What a load has read so far: the state of each unique name that it applies, each
    with its rank (the index of the naming it counts as of: the one read last wins),
    and the handles it lists in its answer, path named after path named, counted in
    number and bytes.

    Far from what a client takes, the bytes of the handles are only bounded as
    they come, and the message library counts them once, for the answer; near it,
    each handle is counted as it comes. Once they pass what a client takes, the
    load is refused: states and handles are dropped (None), and the rest only
    counted, so that the refusal says exactly how large the answer would be. A
    scene file whose read fails halfway counts for nothing."""

    def __init__(self, answer, ranked):
        self.load = answer.load
        self.tags = self.load.load_tag  # the handles listed (None once dropped)
        self.head = answer.ByteSize()  # the answer's size without handles
        self.bound = MAX_ANSWER_SIZE - self.head - _LOAD_TAG_SIZE - _varint_size(MAX_ANSWER_SIZE)
        self.most = 0  # at most the bytes the handles take, while `listed` is None: surely fits within `bound`
        self.listed = None  # the bytes they take, once they are counted one by one
        self.count = 0  # the handles counted and not listed
        self.latest = {}  # unique name -> state
        # unique name -> the rank of its state in `latest`, where ranks may come out of order
        # (a path named again): else each state kept wins
        self.ranks = {} if ranked else None
        self.top = -1  # the highest rank kept: a state of a rank at least this high wins
        self.again = []  # the scene files read whose paths are named again

    def answer_size(self):
        """The answer's size, with the handles counted so far (one at least)."""
        return self.head + _LOAD_TAG_SIZE + _varint_size(self.listed) + self.listed

    def reading(self, rank, again):
        """A `_SceneRead` for the scene file read next, counted as of the naming `rank`;
        `again` when its path is named again later."""
        scene = _SceneRead(self, rank)
        if again:
            self.again.append(scene)
        return scene

    def read(self, scene, is_scene):
        """Takes what `scene` read, once its file is read: the file was a scene file when
        `is_scene`, else none of it counts (another file, or one that failed halfway)."""
        if not is_scene:
            if self.again and self.again[-1] is scene:
                self.again.pop()  # it will not be listed again
            if scene.count:
                self._unlist(scene)
            return
        if scene.unlisted:
            self._drop()
        if self.listed is None:
            self.most += scene.most
        self.keep(scene.rank, scene.states or {})
        scene.states = None  # what the load applies, it keeps here

    def keep(self, rank, states):
        """Keeps those of `states` (unique name -> state) that win at `rank`."""
        if self.latest is None:
            return
        if rank >= self.top:  # each of them wins
            self.latest.update(states)
            if self.ranks is not None:
                self.ranks.update(dict.fromkeys(states, rank))
            self.top = rank
        else:
            for name, state in states.items():
                kept = self.ranks.get(name)
                if kept is None or kept <= rank:
                    self.latest[name] = state
                    self.ranks[name] = rank

    def list_file(self, object_id, name):
        """Lists the handle of a file loaded as one object; False once the handles pass
        what a client takes."""
        if self.listed is None:
            most = _handle_most(name)
            if self.most + most <= self.bound:
                self.most += most
                self.tags.add(id=object_id, tag=name)
                return True
        listed = self.list_one(object_id, name)[1]
        if not listed and self.tags is not None:
            self._drop()
        return listed

    def list_again(self, scene):
        """Lists again the handles of a scene file named again."""
        if not scene.count:
            return
        if self.tags is None:
            self.count += scene.count
            self.listed += scene.listed
            return
        start, stop = scene.start, scene.start + scene.count
        if self.listed is None and self.most + scene.most <= self.bound:
            self.most += scene.most
        else:
            if self.listed is None:
                self.listed = self.load.ByteSize()
            if scene.listed is None:
                scene.listed = _handles_size(self.tags, start, stop)
            self.listed += scene.listed
            if self.answer_size() > MAX_ANSWER_SIZE:  # they pass what a client takes: one by one, to count them
                self.listed -= scene.listed
                for index in range(start, stop):
                    tag = self.tags[index]
                    self.list_one(tag.id, tag.tag)
                self._drop()
                return
        for part in range(start, stop, _HANDLES_COPIED_AT_ONCE):
            self.tags.extend(self.tags[part:min(part + _HANDLES_COPIED_AT_ONCE, stop)])

    def list_one(self, object_id, name):
        """Lists one handle, counted: (the bytes it takes, whether it was listed: not once
        the handles pass what a client takes)."""
        if self.listed is None:
            self.listed = self.load.ByteSize()
        size = _handle_size(object_id, name)
        self.listed += size
        if self.tags is not None and self.answer_size() <= MAX_ANSWER_SIZE:
            self.tags.add(id=object_id, tag=name)
            return size, True
        self.count += 1
        return size, False

    def _drop(self):
        """Drops the handles and states: the load is refused. The scene files whose paths
        are named again keep the bytes their handles take."""
        for scene in self.again:
            if scene.listed is None:
                scene.listed = _handles_size(self.tags, scene.start, scene.start + scene.count - scene.unlisted)
                scene.listed += scene.over
        self.count += len(self.tags)
        del self.tags[:]
        self.tags = self.latest = self.ranks = None

    def _unlist(self, scene):
        """Takes back the handles of a scene file whose read failed halfway."""
        if self.tags is None:  # it was read after the load was refused
            self.count -= scene.count
            self.listed -= scene.listed
            return
        if self.listed is not None:
            self.listed -= _handles_size(self.tags, scene.start, len(self.tags)) + scene.over
        self.count -= scene.unlisted
        del self.tags[scene.start:]


class _SceneRead:
    """What a load reads from one scene file, counted as of the naming `rank`: how many
    objects, where its handles begin among those the answer lists, at most the bytes
    they take (and the bytes themselves once counted), and the last state of each
    unique name that wins over what the load keeps (None once the handles pass
    what a client takes: from then on they are counted, not listed)."""

    def __init__(self, gathering, rank):
        self.gathering = gathering
        self.rank = rank
        self.ranks = None if rank >= gathering.top else gathering.ranks  # what its states must win over
        self.count = 0
        self.most = 0
        self.unlisted = self.over = 0  # how many of its handles were counted and not listed, and their bytes
        if gathering.tags is None:  # each handle is counted
            self.start, self.room, self.listed = 0, -1, 0
        else:
            self.start = len(gathering.tags)
            self.room = -1 if gathering.listed is not None else gathering.bound - gathering.most
            self._list = gathering.tags.add
            self.listed = None
        self.states = {}

    def take(self, state):
        """Lists the handle of an object read and keeps its state, if it wins."""
        name = state.name
        self.count += 1
        self.most += (len(name) if name.isascii() else 4 * len(name)) + _HANDLE_MOST_BESIDE_NAME  # `_handle_most`
        if self.most <= self.room:  # surely within what a client takes
            self._list(id=state.id, tag=name)
        elif not self._list_counted(state.id, name):
            return
        if self.ranks is None or self.ranks.get(name, self.rank) <= self.rank:
            self.states[name] = state

    def _list_counted(self, object_id, name):
        """Lists the handle counted, as every later one; False once the handles pass what a
        client takes (the states are dropped)."""
        self.room = -1
        size, listed = self.gathering.list_one(object_id, name)
        if listed:
            return True
        if self.listed is not None:
            self.listed += size
        else:
            self.unlisted += 1
            self.over += size
        self.states = None
        return False


_LOAD_FIELD = Kobj.DESCRIPTOR.fields_by_name["load"]  # where an answer lists the handles of what a load loaded
_HANDLE_FIELD = _LOAD_FIELD.message_type.fields_by_name["load_tag"]


def _tag_size(field):
    return _varint_size(field.number << 3)


def _varint_size(value):
    return max(1, (value.bit_length() + 6) // 7)


_LOAD_TAG_SIZE = _tag_size(_LOAD_FIELD)
_HANDLE_TAG_SIZE = _tag_size(_HANDLE_FIELD)
_ID_TAG_SIZE = _tag_size(LoadTag.DESCRIPTOR.fields_by_name["id"])
_NAME_TAG_SIZE = _tag_size(LoadTag.DESCRIPTOR.fields_by_name["tag"])


_HANDLES_COPIED_AT_ONCE = 4096  # a path named again copies its handles in parts of this many

# the most bytes a handle takes beside the UTF-8 of its name: its tag and length, and in
# its LoadTag the id with its tag, and the tag and length of the name
_HANDLE_MOST_BESIDE_NAME = _HANDLE_TAG_SIZE + 5 + _ID_TAG_SIZE + 10 + _NAME_TAG_SIZE + 5


def _handle_most(name):
    """At most the bytes the handle of an object named `name` takes in a load's answer."""
    return (len(name) if name.isascii() else 4 * len(name)) + _HANDLE_MOST_BESIDE_NAME


def _handles_size(tags, start, stop):
    """The bytes the handles `tags[start:stop]` (LoadTag messages) take in a load's answer."""
    return sum(_handle_size(tag.id, tag.tag) for tag in map(tags.__getitem__, range(start, stop)))


def _handle_size(object_id, name):
    """The bytes the handle of an object takes in a load's answer: the tag and length of
    its LoadTag, whose id and name take none when 0 or empty, as the message library
    writes them."""
    length = len(name) if name.isascii() else len(name.encode())
    size = _ID_TAG_SIZE + _varint_size(object_id) if object_id else 0
    if length:
        size += _NAME_TAG_SIZE + _varint_size(length) + length
    return _HANDLE_TAG_SIZE + _varint_size(size) + size


def _files(paths):
    """The files a load names, for a log line: the first, and how many more."""
    files = _quoted(paths[0])
    if len(paths) > 1:
        files += f" and {len(paths) - 1} more files"
    return files


def _refused_load(paths, count, answer_size):
    return MalformedFrame(f"the load of {_files(paths)} was not applied: its answer, which lists the handles "
                          f"of its {count} objects, would take {answer_size} bytes, more than "
                          f"the {MAX_ANSWER_SIZE} bytes a client takes")


def _open_spare():
    """A file descriptor held in reserve (on the null device), or None when none is left."""
    try:
        return os.open(os.devnull, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None


def _action(message, payload):
    """What a message does to the scene: remove, purge, dismiss, save, load or remember."""
    if message.opcode == Opcode.REMOVE:
        return "remove"
    if payload in ("purge", "dismiss"):
        return payload
    if message.type in ("Save", "Load"):
        return message.type.lower()
    return "remember"


def _without_nul(path):
    """`path`, refused (ValueError) when it holds a NUL, which would end it early at
    the system's edge; in the same words on every Python."""
    if "\0" in path:
        raise ValueError("embedded null byte")
    return path


def _open_regular_file(path):
    """`open(path, "rb")` for a regular file only: a directory, pipe or device is refused
    (OSError) before it is opened, and opening never waits for a pipe's other end."""
    if not stat.S_ISREG(os.stat(_without_nul(path)).st_mode):
        raise OSError("not a regular file")
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):  # replaced since it was looked at
            raise OSError("not a regular file")
        os.set_blocking(descriptor, True)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


@contextlib.contextmanager
def _file_beside(path):
    """A new file, open for writing, beside the file at `path`, which it replaces when
    the block ends; when the block fails, it is removed and an earlier file stays whole.

    `path` names a regular file or none (anything else is refused, OSError); a
    file that may not be written is refused as opening it would be, since moving
    a file over it would succeed. A symbolic link stays, and the file it names is
    replaced. A replaced file keeps its permission bits. The new file reaches the
    disk before it moves into place.
    """
    try:
        existing = os.stat(_without_nul(path))
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        raise OSError("not a regular file")
    if existing is not None and not os.access(path, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    target = os.path.realpath(path) if os.path.islink(path) else path
    temporary = os.path.join(os.path.dirname(target), ".kovrel-" + secrets.token_hex(8))
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
    try:
        with os.fdopen(descriptor, "wb") as file:
            if existing is not None:
                os.fchmod(file.fileno(), stat.S_IMODE(existing.st_mode))
            yield file
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _read_scene(file, take):
    """Reads the objects of a scene file, `file` past its magic, and hands the state of
    each whole one to `take`: how many it handed, and what damaged the rest of the
    file (None when nothing did). A frame cut short is not read at all: a part of
    an object parses as an object with fields missing. One object's bytes are held
    at a time, never more than the file has left, whatever its header says."""
    count = 0
    read, unpack = file.read, FRAME_HEADER.unpack
    position = file.tell()
    end = os.fstat(file.fileno()).st_size  # looked at again only when a header names more than it leaves
    while True:
        header = read(FRAME_HEADER.size)
        if not header:
            return count, None
        if len(header) < FRAME_HEADER.size:
            return count, f"the file ends inside the header of the next object, {len(header)} bytes into it"
        (size,) = unpack(header)
        position += FRAME_HEADER.size
        if size > end - position:
            end = os.fstat(file.fileno()).st_size
        body = read(min(size, max(end - position, 0)))
        position += len(body)
        if len(body) < size:
            return count, f"the file ends inside the next object, {len(body)} of its {size} bytes into it"
        state = Kobj()
        try:
            state.ParseFromString(body)
        except MemoryError:
            raise
        except Exception as error:  # the message library's DecodeError
            return count, f"the next object is not a Kobj message ({error})"
        del body
        take(state)
        count += 1


def _find_malloc_trim():
    """glibc's `malloc_trim`, or None where there is none. Looked up once, as the engine
    loads: a connection's thread that looked it up on its way out could find no memory
    left to do so."""
    try:
        import ctypes

        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None


_MALLOC_TRIM = _find_malloc_trim()


def _give_back_memory():
    """Hands the heap's free memory back to the system (glibc), so that the peak of a large
    frame is not kept mapped once the frame is handled, whatever `keep_large_buffers` set."""
    if _MALLOC_TRIM is not None:
        _MALLOC_TRIM(0)


def complete(changes, earlier):
    """Completes `changes`, what an object sent last, with what its `earlier` state holds
    and the changes leave out: the object's state now.

    A list sent again replaces the earlier one (arrays, chart series and paths
    travel whole), as does a point, colour or wrapped value; payloads, cameras
    and gradients complete field by field, maps key by key. The panel an object
    is attached to, by name, id or both, is replaced whole.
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
        if field.containing_type is Kobj.DESCRIPTOR and name in _PLACEMENT and present.intersection(_PLACEMENT):
            continue  # the changes attach the object elsewhere
        if field.is_repeated:
            getattr(changes, name).MergeFrom(value)
        elif field.message_type is None:
            setattr(changes, name, value)
        else:
            getattr(changes, name).CopyFrom(value)


_PLACEMENT = ("to_panel", "panel_id")  # the envelope's fields that attach an object to a panel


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


def _reason(error):
    """What `error` says, for a log line."""
    if isinstance(error, MemoryError):
        return "no memory was left"
    return f"{type(error).__name__}: {error}"


def _dropping_failures(log):
    """`log`, but a line it fails to write is dropped, so that serving goes on; the first
    such failure is told to standard error, and no later one."""
    told = threading.Lock()

    def say(line):
        try:
            log(line)
        except Exception as error:
            if told.acquire(blocking=False):  # never let go: once is enough
                with contextlib.suppress(Exception):
                    print(f"engine: a log line could not be written ({type(error).__name__}: {error}); "
                          f"lines that cannot be written are dropped", file=sys.stderr, flush=True)

    return say


def _printable(text, limit=NAME_TEXT_LIMIT):
    """`text` for a log line: cut after `limit` characters ("..." marks the cut), and
    every character that is not printable (a line break, an escape) and the
    backslash written as its escape, so that no text can start a line of its own."""
    shown = "".join(character if character.isprintable() and character != "\\"
                    else character.encode("unicode_escape").decode("ascii") for character in text[:limit])
    return shown + "..." if len(text) > limit else shown


def _quoted(path, limit=PATH_TEXT_LIMIT):
    """`path` quoted for a log line, every character that is not printable escaped,
    and cut after `limit` characters ("..." marks the cut)."""
    return repr(path[:limit]) + ("..." if len(path) > limit else "")


def _describe(message, limit=DEBUG_TEXT_LIMIT):
    """The message as one line of text, cut after `limit` characters ("..." marks the cut).

    Only what the line shows is turned into text: a copy of the message that
    holds just enough of it to fill `limit` characters, so a frame of any size
    costs about as much as a small one.
    """
    shown, _ = _preview(message, limit + 1)
    text = text_format.MessageToString(shown, as_one_line=True)
    return text if len(text) <= limit else text[:limit] + "..."


def _preview(message, budget):
    """(copy, budget left): a copy of `message` whose text begins as the message's own
    does for at least `budget` characters, and the characters of that left unspent.

    Fields come in the order that the text shows them; each one spends at least
    the characters its text takes, so once the budget is spent, nothing that
    follows can show within it. A string or byte string keeps its first
    `budget` characters, which take at least as many in the text.
    """
    copy = type(message)()
    for field, value in message.ListFields():
        if budget <= 0:
            break
        name = field.name
        budget -= len(name) + 2  # "name: " or "name { "
        if _is_map(field):
            entries = getattr(copy, name)
            holds_messages = field.message_type.fields_by_name["value"].message_type is not None
            last = None
            for key in heapq.nsmallest(max(budget, 0), value):  # the text sorts the keys
                if budget <= 0:
                    break
                shown_key = _cut_key(key, budget, last)
                budget -= _length(shown_key) + 7  # "key: " and "value: "
                if holds_messages:
                    shown, budget = _preview(value[key], budget)
                    entries[shown_key].CopyFrom(shown)
                else:
                    entries[shown_key] = _cut(value[key], budget)
                    budget -= 1
                last = shown_key
        elif field.is_repeated:
            items = getattr(copy, name)
            for index in range(len(value)):  # one item at a time: reading a byte string copies it
                if budget <= 0:
                    break
                if field.message_type is not None:
                    shown, budget = _preview(value[index], budget)
                    items.add().CopyFrom(shown)
                else:
                    items.append(_cut(value[index], budget))
                    budget -= _length(items[-1])
        elif field.message_type is not None:
            shown, budget = _preview(value, budget)
            getattr(copy, name).CopyFrom(shown)
        else:
            setattr(copy, name, _cut(value, budget))
            budget -= _length(getattr(copy, name))
    return copy, budget


def _cut(value, budget):
    """A string or byte string cut to `budget` characters (at least one); other values whole."""
    return value[: max(budget, 1)] if isinstance(value, (str, bytes)) else value


def _cut_key(key, budget, last):
    """A map key cut to `budget` characters or the few more that keep it after `last`,
    the key before it, as the text sorts them."""
    if not isinstance(key, str):
        return key
    length = max(budget, 1)
    while last is not None and key[:length] <= last:
        length += 1
    return key[:length]


def _length(value):
    """The fewest characters that `value` takes in the text."""
    return len(value) + 2 if isinstance(value, (str, bytes)) else 1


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
    parser.add_argument("--quiet", action="store_true",
                        help="log no messages or connections: print only where it listens")
    parser.add_argument("--max-frame", type=_number(int, 1, PROTOBUF_LIMIT), default=DEFAULT_MAX_FRAME,
                        metavar="BYTES", help=f"the largest frame taken (default {DEFAULT_MAX_FRAME}, 1 GiB)")
    parser.add_argument("--max-connections", type=_number(int, 1, 1 << 16), default=DEFAULT_MAX_CONNECTIONS,
                        metavar="N", help=f"connections served at once (default {DEFAULT_MAX_CONNECTIONS})")
    parser.add_argument("--frame-timeout", type=_number(float, 0.001, 1e6), default=DEFAULT_FRAME_TIMEOUT,
                        metavar="SECONDS",
                        help=f"how long a frame that has begun may pause (default {DEFAULT_FRAME_TIMEOUT:g})")
    args = parser.parse_args(argv)

    def log(line):
        # one write a line, so that the lines of several connections never run together
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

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
