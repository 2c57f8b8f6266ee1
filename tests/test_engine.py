"""The stand-in engine as a user starts it: a process of its own, under a memory limit here,
that holds out against frames announcing more than they bring, frames that fail or drip,
floods of connections and names made to forge or flood its log, serves well-formed clients
meanwhile, gives back the memory of a large frame, keeps an earlier scene file whole when a
save fails, loads only the whole objects of a cut one, goes on serving when its log cannot
be written or its memory runs out, stops cleanly on Ctrl-C, and says in one line when its port
is taken."""
import _thread
import contextlib
import errno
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
from kovrel.socket import MAX_ANSWER_SIZE, EngineError, Socket

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.path.join(ROOT, "standin", "engine.py")
MEMORY_LIMIT = 768 << 20  # the engine needs some tens of MiB; a frame taken on its header's word needs GiBs


def limit_memory(file_size=None, memory=MEMORY_LIMIT, open_files=None, stack=None):
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    if file_size is not None:  # writes past it fail, as on a full disk
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    if open_files is not None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
    if stack is not None:  # each thread's stack takes this much of the memory limit
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (stack if hard == resource.RLIM_INFINITY else min(stack, hard), hard))


@contextlib.contextmanager
def engine_process(*options):
    """The engine on a free port under the memory limit; yields (port, lines), `lines`
    filled with everything it printed once the block ends."""
    with running_engine(*options) as (_, port, lines):
        yield port, lines


@contextlib.contextmanager
def running_engine(*options, **limits):
    """`engine_process`, yielding (process, port, lines); `limits` are those of `limit_memory`
    (`file_size` limits the files it writes)."""
    process = subprocess.Popen([sys.executable, ENGINE, "--port", "0", *options], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, preexec_fn=lambda: limit_memory(**limits))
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


def answered_or_closed(connection):
    """What the engine does with a message sent on the connection: "answered" or "closed"
    (a `TimeoutError` when it leaves the connection waiting)."""
    connection.settimeout(30)
    try:
        connection.sendall(frame(Kobj(type="Panel")))
        return "answered" if connection.recv(1) else "closed"
    except (BrokenPipeError, ConnectionResetError):  # hung up already, or on the unread message
        return "closed"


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
            assert served(port, "third", left_after) == "third"  # in the place of the first, idle longest
            assert first.send(Kobj(type="Panel", name="back")).name == "back"  # connects anew, no error
            assert second.send(Kobj(type="Panel", name="still")).name == "still"
    assert any("stalled: no bytes for 0.2 s" in line for line in lines), lines
    assert any("closing the connection from" in line and "to serve" in line and "2 connections are open" in line
               for line in lines), lines


def served(port, name, exchange=exchange):
    """`exchange`, tried again while the engine has not yet seen an answered client turn idle."""
    for _ in range(100):
        with contextlib.suppress(EngineError):
            return exchange(port, name)
        time.sleep(0.05)
    pytest.fail("the engine never served a new client")


def left_after(port, name):
    """`exchange` over a plain connection that then leaves: back once the engine has closed
    it, and so given up its place, however late the engine sees the client go."""
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.settimeout(10)
        try:
            client.sendall(frame(Kobj(type="Panel", name=name)))
            header = client.recv(8, socket.MSG_WAITALL)
        except OSError as error:  # refused
            raise EngineError(error) from None
        if len(header) < 8:
            raise EngineError("refused")
        answer = Kobj.FromString(client.recv(struct.unpack("!Q", header)[0], socket.MSG_WAITALL))
        client.shutdown(socket.SHUT_WR)
        assert closed_by_peer(client)
    return answer.name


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


def resident_mib(pid, kind="VmRSS"):
    """The process's resident memory in MiB, or its peak so far with `kind="VmHWM"`."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) >> 10 for line in status if line.startswith(kind + ":"))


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


def test_a_flood_of_new_connections_leaves_a_busy_client_its_place():
    from conftest import _engine_module

    log = []
    engine = _engine_module().Engine(port=0, log=log.append, max_connections=1).start()
    done = threading.Event()

    def flood():  # some hundreds of connections a second, each closed at once
        for _ in range(3000):
            if done.is_set():
                break
            with contextlib.suppress(OSError):
                socket.create_connection(engine.address).close()
            time.sleep(0.002)

    failures = []
    try:
        with Socket(engine.address, timeout=10) as steady:
            steady.send(Kobj(type="Panel", name="steady"))  # takes the one place
            flooder = threading.Thread(target=flood)
            flooder.start()
            try:
                for pause in [0] * 400 + [0.01] * 100:  # sending on and on, then with short pauses
                    try:
                        steady.send(Kobj(type="Panel", name="steady"))
                    except EngineError as error:
                        failures.append(str(error))
                    time.sleep(pause)
            finally:
                done.set()
                flooder.join(30)
    finally:
        engine.stop()
    assert failures == []
    assert any("refusing the connection" in line and "none has been quiet for 1 s" in line for line in log), log


@pytest.mark.parametrize("limits, refusal", [
    (dict(open_files=32, stack=8 << 20), "no file descriptor is left to serve it (Too many open files)"),
    (dict(memory=256 << 20, stack=8 << 20), "its thread could not start (RuntimeError"),
], ids=["open files", "threads"])
def test_a_connection_the_engine_has_no_room_for_is_refused_and_serving_goes_on(limits, refusal):
    with running_engine("--max-connections", "2000", **limits) as (process, port, lines):
        opened = []
        try:
            for _ in range(48):  # more than either limit leaves room for, all kept open
                opened.append(socket.create_connection(("127.0.0.1", port)))
            # each is served or refused, none left waiting; which ones find no room varies, since a
            # thread that finds no memory as it begins gives its room back to a later connection
            assert "closed" in [answered_or_closed(connection) for connection in opened]
        finally:
            for connection in opened:
                connection.close()
        assert served(port, "after") == "after"  # once connections close again
        assert process.poll() is None
    assert any(refusal in line for line in lines), lines
    assert not any("Traceback" in line for line in lines), lines


def test_a_save_that_fails_midway_leaves_the_earlier_file_whole(tmp_path):
    path = tmp_path / "scene.kvl"
    with running_engine(file_size=1 << 20) as (_, port, lines), Socket(port, timeout=30) as connection:
        connection.send(Kobj(type="Panel", name="small"))
        connection.send(Kobj(type="Save", filepath=[str(path)]))
        earlier = path.read_bytes()
        large = Kobj(type="Numpy", name="large")
        large.numpy.np_array.append(os.urandom(2 << 20))
        connection.send(large)
        connection.send(Kobj(type="Save", filepath=[str(path)]))  # stopped at 1 MiB, as by a full disk
        assert path.read_bytes() == earlier
        assert os.listdir(tmp_path) == ["scene.kvl"]
    assert f"engine: cannot save the scene to {str(path)!r}: File too large" in lines, lines


def test_a_save_replaces_the_file_a_link_names_and_keeps_its_permissions(engine, tmp_path):
    target, link = tmp_path / "scene.kvl", tmp_path / "link.kvl"
    target.write_bytes(b"earlier")
    target.chmod(0o640)
    link.symlink_to(target)
    connection = engine.socket()
    connection.send(Kobj(type="Panel", name="p"))
    connection.send(Kobj(type="Save", filepath=[str(link)]))
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes().startswith(b"KVL-STANDIN-SCENE\n") and target.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.kvl", "scene.kvl"]
    assert engine.log[-1] == f"engine: saved 1 objects to {str(link)!r}"


def test_a_scene_file_cut_inside_an_object_loads_only_the_whole_objects_before_it(engine, tmp_path):
    path = tmp_path / "scene.kvl"
    connection = engine.socket()
    last = Kobj(type="Panel", name="last")
    last.panel.width.value = 0.5
    last.panel.bg_color.x = 1
    for message in (Kobj(type="Panel", name="first"), last, Kobj(type="Save", filepath=[str(path)])):
        connection.send(message)
    whole = path.read_bytes()
    for cut in range(1, 8 + last.ByteSize()):  # every length that ends inside the last frame
        path.write_bytes(whole[:-cut])
        answer = connection.send(Kobj(type="Load", filepath=[str(path)]))
        assert [handle.tag for handle in answer.load.load_tag] == ["first"], cut
        assert engine.log[-1].startswith(f"engine: {str(path)!r} is damaged after 1 objects: the file ends inside")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_a_load_naming_one_file_many_times_holds_its_objects_once(tmp_path):
    path = tmp_path / "scene.kvl"
    with running_engine() as (process, port, lines), Socket(port, timeout=60) as connection:
        large = Kobj(type="Numpy", name="large")
        large.numpy.np_array.append(os.urandom(16 << 20))
        connection.send(large)
        connection.send(Kobj(type="Save", filepath=[str(path)]))
        connection.send(Kobj(name="large", opcode=Opcode.REMOVE))
        before = resident_mib(process.pid, "VmHWM")  # the peak of taking the object in
        answer = connection.send(Kobj(type="Load", filepath=[str(path)] * 64))  # a copy each: 1 GiB, past the limit
        assert [handle.tag for handle in answer.load.load_tag] == ["large"] * 64
        assert resident_mib(process.pid, "VmHWM") < before + 64
    assert not any("damaged" in line or "memory" in line for line in lines), lines


def test_a_path_named_again_in_a_load_is_read_once(engine, tmp_path, monkeypatch):
    from conftest import _engine_module

    module = _engine_module()
    path = tmp_path / "scene.kvl"
    connection = engine.socket()
    for message in (Kobj(type="Panel", name="a"), Kobj(type="Panel", name="b"),
                    Kobj(type="Save", filepath=[str(path)])):
        connection.send(message)
    opened = []
    monkeypatch.setattr(module, "_open_regular_file", lambda path, open=module._open_regular_file:
                        opened.append(path) or open(path))
    answer = connection.send(Kobj(type="Load", filepath=[str(path)] * 3))
    assert [handle.tag for handle in answer.load.load_tag] == ["a", "b"] * 3 and opened == [str(path)]


class ShortOfMemory:
    """A message that finds no memory to parse into, as the message library says it."""

    def ParseFromString(self, data):
        raise MemoryError


def test_a_load_that_finds_no_memory_for_its_files_is_refused_as_such(tmp_path, monkeypatch):
    from conftest import _engine_module

    module = _engine_module()
    log = []
    engine = module.Engine(port=0, log=log.append)
    try:
        path = str(tmp_path / "scene.kvl")
        engine.handle(Kobj(type="Panel", name="p"), 0)
        engine.handle(Kobj(type="Save", filepath=[path]), 0)
        engine.handle(Kobj(name="p", opcode=Opcode.REMOVE), 0)
        monkeypatch.setattr(module, "Kobj", lambda **fields: Kobj(**fields) if fields else ShortOfMemory())
        with pytest.raises(module.MalformedFrame, match=f"^the load of {path!r} and 1 more files was not applied: "
                                                        f"no memory was left to read {path!r}$"):
            engine.handle(Kobj(type="Load", filepath=[path, path]), 0)
    finally:
        engine.stop()
    assert engine.scene == {}
    assert not any("damaged" in line for line in log), log


@pytest.mark.parametrize("namings", [1, 2])
@pytest.mark.parametrize("names", [
    ["a" * 40, "b", "", "c" * 200, "d", "e"],
    ["\u00e9" * 30, "\u20ac" * 3, "f" * 60, "", "\u00e9" * 30, "g"],
    ["\U0001F600" * 20, "h", "\U0001F600", "i" * 130, "j", "k"],
], ids=["ascii", "two and three bytes", "four bytes"])
@pytest.mark.parametrize("more", [0, 1], ids=["fits exactly", "one byte more"])
def test_a_load_is_refused_exactly_when_its_answer_passes_what_a_client_takes(tmp_path, monkeypatch, namings, names,
                                                                              more):
    from conftest import _engine_module

    module = _engine_module()
    path = tmp_path / "scene.kvl"
    states = [Kobj(type="Panel", name=name, id=object_id)
              for name, object_id in zip(names, [0, 2**64 - 1, 1, 128, 2**32, 0])]
    path.write_bytes(b"KVL-STANDIN-SCENE\n" + b"".join(frame(state) for state in states))
    expected = Kobj(opcode=Opcode.RETURN)
    for _ in range(namings):
        for state in states:
            expected.load.load_tag.add(id=state.id, tag=state.name)
    monkeypatch.setattr(module, "MAX_ANSWER_SIZE", expected.ByteSize() - more)
    engine = module.Engine(port=0, log=None)
    try:
        load = Kobj(type="Load", filepath=[str(path)] * namings)
        if more:
            with pytest.raises(module.MalformedFrame, match=f"the handles of its {len(states) * namings} objects, "
                                                            f"would take {expected.ByteSize()} bytes, more than"):
                engine.handle(load, 0)
        else:
            assert engine.handle(load, 0) == expected
    finally:
        engine.stop()


FORGED = "\nengine: dropping the connection from 10.0.0.9:4444: forged"


@pytest.mark.parametrize("message, shown", [
    (Kobj(type="Panel", name=FORGED), "bytes  \\nengine: dropping the connection from 10.0.0.9:4444: forged"),
    (Kobj(type="Panel", name="a\x1b[2J\rb\\n\u2028\0"), "bytes  a\\x1b[2J\\rb\\\\n\\u2028\\x00"),
    (Kobj(type="Panel", name="x" * (10 << 20)), "bytes  " + "x" * 200 + "..."),
    (Kobj(type="Panel", name="\u00fcn\u00efc\u00f6d\u00e9 \u2713"), "bytes  \u00fcn\u00efc\u00f6d\u00e9 \u2713"),
    (Kobj(type="Panel" + FORGED, name="p"), "engine: Panel\\nengine: dropping the connection"),
], ids=["forged line", "control characters", "long", "unicode", "forged kind"])
def test_a_message_line_shows_names_escaped_and_cut(engine, message, shown):
    engine.socket().send(message)
    (line,) = engine.log
    assert shown in line and len(line) < 400
    assert line.isprintable()  # no line break, carriage return or escape sequence of its own


@pytest.mark.parametrize("kind", ["Load", "Save"])
def test_a_path_line_shows_the_path_escaped_and_cut(engine, tmp_path, kind):
    path = str(tmp_path / "missing") + "/\nengine: forged" + "x" * (10 << 20)
    engine.socket().send(Kobj(type=kind, name=kind, filepath=[path]))
    (line,) = [line for line in engine.log if "missing" in line]
    assert "/\\nengine: forged" in line and len(line) < 1200 and "x'..." in line
    assert line.isprintable()


def test_a_message_whose_answer_a_client_would_refuse_is_not_applied(engine):
    connection = engine.socket()
    room = MAX_ANSWER_SIZE - (Kobj(name="n" * MAX_ANSWER_SIZE, opcode=Opcode.RETURN).ByteSize() - MAX_ANSWER_SIZE)
    fits, too_long = "f" * room, "t" * (room + 1)  # the longest name whose answer a client takes, and one more
    assert connection.send(Kobj(type="Panel", name=fits)).name == fits
    with pytest.raises(EngineError, match="closed the connection"):
        connection.send(Kobj(type="Panel", name=too_long))
    assert fits in engine.scene and too_long not in engine.scene
    assert connection.send(Kobj(type="Panel", name="after")).name == "after"
    assert any(f"would take {MAX_ANSWER_SIZE + 1} bytes, more than the {MAX_ANSWER_SIZE} bytes a client takes" in line
               and "was not applied" in line for line in engine.log)


def test_a_load_whose_answer_a_client_would_refuse_is_not_applied(engine, tmp_path):
    path, later = tmp_path / "large\nnames.kvl", tmp_path / "later.kvl"
    names = [f"{index:02} " + "n" * (1 << 20) for index in range(17)]  # the handles take over 16 MiB
    connection = engine.socket()
    for name in names:
        connection.send(Kobj(type="Panel", name=name))
    connection.send(Kobj(type="Save", filepath=[str(path)]))
    engine.restart()  # an empty scene
    for _ in range(2):  # a retry adds nothing either
        with pytest.raises(EngineError, match="closed the connection"):
            connection.send(Kobj(type="Load", filepath=[str(path)]))
        assert engine.scene == {}
    connection.send(Kobj(type="Save", filepath=[str(later)]))
    assert later.read_bytes() == b"KVL-STANDIN-SCENE\n"
    refused = [line for line in engine.log if "was not applied" in line]
    assert len(refused) == 2 and all(
        line.startswith("engine: dropping the connection from 127.0.0.1:")
        and f"the load of {str(path)!r} was not applied: its answer, which lists the handles of its 17 objects, "
            f"would take" in line and f"bytes, more than the {MAX_ANSWER_SIZE} bytes a client takes" in line
        and line.isprintable() for line in refused), refused


def test_a_log_that_cannot_be_written_never_stops_serving():
    process = subprocess.Popen([sys.executable, ENGINE, "--port", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=limit_memory)
    try:
        port = int(process.stdout.readline().rsplit(":", 1)[1])
        process.stdout.close()  # whoever read its output went away
        for index in range(3):
            assert exchange(port, f"after {index}") == f"after {index}"
    finally:
        process.terminate()
        errors = process.communicate(timeout=30)[1]
    assert errors.startswith("engine: a log line could not be written (BrokenPipeError") and errors.count("\n") == 1


def test_quiet_prints_only_where_it_listens_as_its_help_says():
    usage = subprocess.run([sys.executable, ENGINE, "--help"], capture_output=True, text=True, timeout=60).stdout
    assert "--quiet log no messages or connections: print only where it listens" in " ".join(usage.split())
    with engine_process("--quiet") as (port, lines):
        assert exchange(port, "p") == "p"
        with socket.create_connection(("127.0.0.1", port)) as malformed:
            malformed.sendall(frame(Kobj(type="Panel"))[:-1] + b"\xff")  # not a Kobj message
            assert closed_by_peer(malformed)
    assert len(lines) == 1 and lines[0].startswith("engine: listening on 127.0.0.1:"), lines


def start_threads_with(monkeypatch, start):
    """Has `start(real, function, args)` start every new thread, `real` the usual way;
    `Thread.start()` starts its thread through the same function (up to Python 3.12)."""
    real = _thread.start_new_thread
    patched = lambda function, args, kwargs=None: start(real, function, args)  # noqa: E731
    monkeypatch.setattr(_thread, "start_new_thread", patched)
    monkeypatch.setattr(threading, "_start_new_thread", patched, raising=False)


def test_a_connection_whose_thread_dies_starting_is_closed_and_serving_goes_on(monkeypatch):
    from conftest import _engine_module

    module = _engine_module()
    monkeypatch.setattr(module, "START_TIMEOUT", 1.0)
    log = []
    engine = module.Engine(port=0, log=log.append).start()
    died = threading.Event()

    def first_dies(real, function, args):  # as a thread that finds no memory to begin in
        if died.is_set():
            return real(function, args)
        died.set()
        return real(lambda: None, ())

    start_threads_with(monkeypatch, first_dies)
    try:
        with socket.create_connection(engine.address) as lost:
            assert died.wait(10)
            with Socket(engine.address, timeout=5) as later:
                assert later.send(Kobj(type="Panel", name="later")).name == "later"
            assert closed_by_peer(lost)
    finally:
        engine.stop()
    assert any(line.startswith("engine: closing the connection from 127.0.0.1:")
               and line.endswith(": its thread did not begin to serve it within 1 s") for line in log), log


def raising(error):
    def fail(*args, **kwargs):
        raise error

    return fail


@pytest.mark.parametrize("short_of_memory, logged", [
    ("loading the library", None),  # what giving the memory back needs, were it loaded on the way out
    ("giving the memory back", "failed: no memory was left"),
], ids=["loading the library", "giving the memory back"])
def test_a_connection_thread_that_finds_no_memory_as_it_cleans_up_logs_it_and_lets_nothing_escape(
        monkeypatch, short_of_memory, logged):
    import ctypes

    from conftest import _engine_module

    module = _engine_module()
    owner, name = (ctypes, "CDLL") if short_of_memory == "loading the library" else (module, "_give_back_memory")
    log = []
    engine = module.Engine(port=0, log=log.append).start()
    escaped, ended = [], threading.Event()

    def recording(real, function, args):
        def run(*args):
            try:
                function(*args)
            except BaseException as error:  # what the thread would print as "Exception ignored in thread"
                escaped.append(error)
            finally:
                ended.set()

        return real(run, args)

    start_threads_with(monkeypatch, recording)
    monkeypatch.setattr(owner, name, raising(MemoryError()))
    try:
        assert exchange(engine.address[1], "first") == "first"
        assert ended.wait(10)
        assert exchange(engine.address[1], "second") == "second"
    finally:
        engine.stop()
    assert escaped == []
    cleaned = [line for line in log if line.startswith("engine: cleaning up after the connection from 127.0.0.1:")]
    assert [line.endswith(logged) for line in cleaned] == ([True, True] if logged else []), log


def fails_once(error, then):
    """A function that raises `error` when first called, then calls `then`."""
    failed = []

    def call(*args, **kwargs):
        if not failed:
            failed.append(error)
            raise error
        return then(*args, **kwargs)

    return call


@pytest.mark.parametrize("where, logged", [
    ("taking it", "engine: refusing the connection from 127.0.0.1:{port}: no memory was left to serve it"),
    ("logging a failed accept", "engine: cannot accept a connection (MemoryError); trying again in 0.1 s"),
], ids=["taking it", "logging a failed accept"])
def test_no_memory_as_the_engine_takes_a_connection_costs_that_connection_at_most(monkeypatch, where, logged):
    from conftest import _engine_module

    module = _engine_module()
    if where == "taking it":
        monkeypatch.setattr(module, "_Place", fails_once(MemoryError(), module._Place))
    else:  # an accept fails, and its log line finds no memory
        monkeypatch.setattr(module.Engine, "_close_unstarted",
                            fails_once(OSError(errno.EIO, "I/O error"), module.Engine._close_unstarted))
        monkeypatch.setattr(module.Engine, "_log_accept_failure",
                            fails_once(MemoryError(), module.Engine._log_accept_failure))
    log = []
    engine = module.Engine(port=0, log=log.append).start()
    port = None
    try:
        if where == "taking it":
            with socket.create_connection(engine.address) as refused:
                port = refused.getsockname()[1]
                assert closed_by_peer(refused)
        assert exchange(engine.address[1], "served") == "served"
    finally:
        engine.stop()
    assert logged.format(port=port) in log, log


def test_a_frame_that_finds_no_memory_to_be_parsed_in_is_logged_as_such(engine, monkeypatch):
    from conftest import _engine_module

    monkeypatch.setattr(_engine_module(), "Kobj", lambda **fields: Kobj(**fields) if fields else ShortOfMemory())
    message = Kobj(type="Panel", name="p")
    with socket.create_connection(engine.address) as connection:
        connection.sendall(frame(message))
        assert closed_by_peer(connection)
    (line,) = engine.log
    assert line.startswith("engine: dropping the connection from 127.0.0.1:") and line.endswith(
        f": a frame of {message.ByteSize()} bytes was not applied: no memory was left to parse it"), line


def interrupted_start(when):
    """A thread start that meets Ctrl-C, just before it starts the thread or just after."""

    def start(real, function, args):
        if when == "after":
            real(function, args)
        raise KeyboardInterrupt

    return start


@pytest.mark.parametrize("when", ["before", "after"])
def test_ctrl_c_as_a_client_connects_stops_cleanly(monkeypatch, when):
    from conftest import _engine_module

    engine = _engine_module().Engine(port=0, log=None)
    client = socket.create_connection(engine.address)  # waits in the backlog for the accept
    start_threads_with(monkeypatch, interrupted_start(when))
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.serve_forever()  # as `main` does, on the thread that Ctrl-C interrupts
    finally:
        monkeypatch.undo()
        engine.stop()  # no "cannot join thread before it is started"
    with client:
        assert closed_by_peer(client)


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
