"""Updates that meet other sends: each scene object's update ends in the base's update; a
connection may send as often as it likes within one; an update begun inside another takes a
free turn or is refused at once; a tensor call that fails takes out only what it added; writes
made around a failed send are kept as written; what Python can set never crashes a send; and a
daemon thread that is sending when the program ends leaves it to end as it would without kovrel."""
import collections.abc
import json
import os
import signal
import subprocess
import sys
import threading
import time
import types
import unittest.mock

import numpy as np
import pytest

from kovrel.context import k_image, k_model, k_text
from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.render.chart import Chart
from kovrel.render.dismiss import Dismiss
from kovrel.render.kobj import Kobj
from kovrel.render.legacygraph import LegacyGraph
from kovrel.render.mesh import Mesh
from kovrel.render.numpy import Numpy
from kovrel.render.panel import Panel
from kovrel.render.purge import Purge
from kovrel.render.spaceplot import SpacePlot
from kovrel.render.vector import Vector
from kovrel.render.wedgeplot import WedgePlot
from kovrel.socket import EngineError, Socket


def _panel(nsocket, name="p"):
    return Panel(nsocket, name, 0.5, 1.0, 0.0, 0.0, "2d", 0)


# --- every update ends in one call of the base's update -------------------------------------------

class NoSend:
    """A connection without `send`: only a base whose update is replaced sends through it."""


# (make the object, update it); a panel hands the base its `debug`, the rest hand it nothing
UPDATES = {
    "Panel": (_panel, lambda o: o.update(debug=True)),
    "Chart": (Chart, lambda o: o.update()),
    "Numpy": (Numpy, lambda o: o.update(data=np.zeros(3))),
    "Numpy paths": (Numpy, lambda o: o.update(filepath="a.npy")),
    "Vector": (Vector, lambda o: o.update(data=np.zeros(3))),
    "LegacyGraph": (lambda c: LegacyGraph(c, [1.0]), lambda o: o.update()),
    "SpacePlot": (SpacePlot, lambda o: o.update()),
    "WedgePlot": (WedgePlot, lambda o: o.update()),
    "Mesh": (lambda c: Mesh(c, "a.obj"), lambda o: o.update()),
    "Purge": (Purge, lambda o: o.update()),
    "Dismiss": (Dismiss, lambda o: o.update()),
}


@pytest.mark.parametrize("case", UPDATES)
def test_every_update_ends_in_one_call_of_the_base_update(monkeypatch, case):
    make, update = UPDATES[case]
    calls = []
    monkeypatch.setattr(Kobj, "update", lambda self, *args: calls.append((self, args)) or self)
    obj = make(NoSend())
    del calls[:]  # commands send once when they are made
    update(obj)
    assert calls == [(obj, (True,) if case == "Panel" else ())]


# --- a connection may send as often as it likes within an update -----------------------------------

class Forwarding(Socket):
    """An engine connection whose own `send` makes exchanges of its own around the object's:
    `way(connection, message)` does them and returns the answer."""

    def __init__(self, address, way, other=None):
        super().__init__(address, timeout=5)
        self.way, self.other = way, other

    def send(self, message):
        return self.way(self, message)

    def plain_send(self, message):
        return super().send(message)


def _copy_named(message, suffix):
    copy = KobjMessage()
    copy.CopyFrom(message)
    copy.name += suffix
    return copy


def _dead_port():
    import socket

    with socket.create_server(("127.0.0.1", 0)) as listener:
        return listener.getsockname()[1]


def _retried(connection, message):
    port, connection.port = connection.port, _dead_port()
    connection.close()  # the first attempt finds no engine, the second connects anew
    try:
        return connection.plain_send(message)
    except EngineError:
        connection.port = port
        return connection.plain_send(message)


def _fallen_back(connection, message):
    first = connection.other
    first.close()
    first.port = _dead_port()  # the first engine is away
    try:
        return first.send(message)
    except EngineError:
        return connection.plain_send(message)


# What the connection's `send` does, and the names (with the object's name as "*") the engine gets
FORWARDS = {
    "status first": (lambda c, m: (c.plain_send(KobjMessage(type="Status", name="status")), c.plain_send(m))[-1],
                     ["status", "*"]),
    "a copy first": (lambda c, m: (c.plain_send(_copy_named(m, "-copy")), c.plain_send(m))[-1], ["*-copy", "*"]),
    "its bytes first": (lambda c, m: (c.send_serialized(_copy_named(m, "-bytes").SerializeToString(), type(m)),
                                      c.plain_send(m))[-1], ["*-bytes", "*"]),
    "to a second connection too": (lambda c, m: (c.other.send(m), c.plain_send(m))[-1], ["*", "*"]),
    "again after a failed send": (_retried, ["*"]),
    "to a second engine when the first is away": (_fallen_back, ["*"]),
}


@pytest.mark.parametrize("kind", ["Panel", "Chart", "Numpy"])
@pytest.mark.parametrize("case", FORWARDS)
def test_a_connection_may_send_as_often_as_it_likes_within_an_update(engine, case, kind):
    way, names = FORWARDS[case]
    connection = Forwarding(engine.address, way, other=engine.socket())
    obj = {"Panel": _panel, "Chart": Chart, "Numpy": Numpy}[kind](connection)
    obj.update()
    obj.update() if kind != "Chart" else None
    expected = [name.replace("*", obj.get_name()) for name in names]
    assert [m.name for m in engine.received] == expected * (1 if kind == "Chart" else 2)
    connection.close()


class SendsOnInstance:
    """A connection whose `send` is an attribute that its `__init__` sets."""

    def __init__(self, send):
        self.send = send


def _socket_with_send_replaced(engine, record):
    connection = engine.socket()
    plain = connection.send
    connection.send = lambda message: (record(message), plain(message))[-1]
    return connection


# A connection, wherever its `send` lives: (make it from a recording `send`, whether it also reaches the engine)
CONNECTIONS = {
    "Mock": (lambda engine, send: unittest.mock.Mock(send=unittest.mock.Mock(side_effect=send)), False),
    "SimpleNamespace": (lambda engine, send: types.SimpleNamespace(send=send), False),
    "send set in __init__": (lambda engine, send: SendsOnInstance(send), False),
    "Socket with send replaced": (_socket_with_send_replaced, True),
}

OBJECTS = {
    "Panel": _panel,
    "Chart": Chart,
    "Numpy": lambda c: Numpy(c, data=np.arange(3.0)),
    "k_text": lambda c: k_text(c, "hello"),
}


@pytest.mark.parametrize("kind", OBJECTS)
@pytest.mark.parametrize("case", CONNECTIONS)
def test_a_connection_is_any_object_with_send_wherever_send_lives(engine, case, kind):
    make, reaches_engine = CONNECTIONS[case]
    handed = []
    connection = make(engine, lambda message: handed.append(KobjMessage.FromString(message.SerializeToString())))
    obj = OBJECTS[kind](connection)
    assert obj.update() is obj
    assert [m.name for m in handed] == [obj.get_name()]
    assert handed[0].WhichOneof("data") == {"k_text": "text"}.get(kind, kind.lower())
    assert [m.name for m in engine.received] == ([obj.get_name()] if reaches_engine else [])


class SideEffectSequence(collections.abc.Sequence):
    """A sequence of arrays whose iteration first runs `side()`, as code that an update runs."""

    def __init__(self, items, side):
        self.items, self.side = items, side

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        self.side()
        return iter(self.items)


class SideEffectList(list):
    """A list of a series' points whose iteration first runs `side()`."""

    def __init__(self, items, side):
        super().__init__(items)
        self.side = side

    def __iter__(self):
        self.side()
        return super().__iter__()


class Finalized:
    """An object whose finalizer runs `side()`."""

    def __init__(self, side):
        self.side = side

    def __del__(self):
        self.side()


def _finalizer_in_iteration(side):
    sequence = SideEffectSequence([np.ones(2)], lambda: None)
    holder = [Finalized(side)]
    sequence.side = holder.clear  # the finalizer runs while the update iterates
    return sequence


# How code that an update runs is made to run `side()`: (make the object, update it running side)
RUNS_CODE = {
    "a data sequence's __iter__": (Numpy, lambda o, side: o.update(data=SideEffectSequence([np.ones(2)], side))),
    "a series' __iter__": (Chart, lambda o, side: (o.metric(x=SideEffectList([1.0], side), label="s"), o.update())),
    "a finalizer": (Numpy, lambda o, side: o.update(data=_finalizer_in_iteration(side))),
}


@pytest.mark.parametrize("case", RUNS_CODE)
def test_code_an_update_runs_may_update_another_object(engine, case):
    make, update = RUNS_CODE[case]
    obj, other = make(engine.socket()), _panel(engine.socket(), "other")
    update(obj, lambda: other.set_width(0.25).update())
    assert {m.name for m in engine.received} == {obj.get_name(), other.get_name()}
    assert engine.scene[other.get_name()].panel.width.value == 0.25


class Held:
    """A connection whose sends wait until `release` is set."""

    def __init__(self, connection):
        self.connection, self.entered, self.release = connection, threading.Event(), threading.Event()

    def send(self, message):
        self.entered.set()
        self.release.wait(30)
        return self.connection.send(message)


def test_an_update_begun_inside_another_never_waits_for_a_turn_or_a_write(engine):
    from kovrel.context import k_text

    tensor, text = Numpy(engine.socket()), k_text(engine.socket(), "t")
    busy_connection = Held(engine.socket())
    busy = _panel(busy_connection, "busy")
    elsewhere = threading.Thread(target=busy.update, daemon=True)
    elsewhere.start()
    assert busy_connection.entered.wait(10)  # another thread holds busy's turn
    writing, written = threading.Event(), threading.Event()

    def write_text():  # another thread in the middle of a write to the text
        with text._writing:
            writing.set()
            written.wait(10)

    writer = threading.Thread(target=write_text, daemon=True)
    writer.start()
    assert writing.wait(10)
    outcomes = []

    def side():
        for obj in (tensor, busy, text):  # its own thread's turn, another thread's turn, another thread's write
            started = time.monotonic()
            try:
                obj.update()
                outcomes.append("sent")
            except EngineError as error:
                reason = "in an update already" if "is in an update already" in str(error) else str(error)
                reason = "written elsewhere" if "another thread is writing" in reason else reason
                outcomes.append((reason, time.monotonic() - started < 1))

    try:
        tensor.update(data=SideEffectSequence([np.ones(2)], side))
    finally:
        busy_connection.release.set()
        written.set()
        elsewhere.join(10)
        writer.join(10)
    assert outcomes == [("in an update already", True)] * 2 + [("written elsewhere", True)]
    text.update()
    assert [m.name for m in engine.received] == [tensor.get_name(), busy.get_name(), text.get_name()]


def test_a_refused_nested_update_says_whose_update_holds_the_object(engine):
    tensor = Numpy(engine.socket())
    busy_connection = Held(engine.socket())
    busy = _panel(busy_connection, "busy")
    elsewhere = threading.Thread(target=busy.update, daemon=True)
    elsewhere.start()
    assert busy_connection.entered.wait(10)  # another thread holds busy's turn
    refusals = []

    def side():
        for obj in (tensor, busy):  # its own thread's update, another thread's
            with pytest.raises(EngineError) as refused:
                obj.update()
            refusals.append(str(refused.value))

    try:
        tensor.update(data=SideEffectSequence([np.ones(2)], side))
    finally:
        busy_connection.release.set()
        elsewhere.join(10)
    own, other = refusals
    assert "one that this thread began and has not ended" in own and "another thread" not in own
    assert "on another thread" in other and "this thread began" not in other


class Reentering:
    """A connection whose next send first updates `again` on its own thread, keeping the refusal."""

    def __init__(self, connection):
        self.connection, self.again, self.refusals = connection, None, []

    def send(self, message):
        again, self.again = self.again, None
        if again is not None:
            with pytest.raises(EngineError) as refused:
                again.update()
            self.refusals.append(str(refused.value))
        return self.connection.send(message)


# Objects whose setters are written in C++, and those whose setters written in Python hold a write lock.
NESTED_AGAIN = {
    "Panel": _panel,
    "k_text": lambda c: k_text(c, "t"),
    "k_image": k_image,
    "k_model": k_model,
}


@pytest.mark.parametrize("kind", NESTED_AGAIN)
def test_an_update_begun_again_inside_its_own_nested_update_is_refused_as_in_an_update(engine, kind):
    connection = Reentering(engine.socket())
    obj, tensor = NESTED_AGAIN[kind](connection), Numpy(engine.socket())

    def side():  # inside the tensor's update: the object's update is nested, and sends again from its send
        connection.again = obj
        obj.update()

    tensor.update(data=SideEffectSequence([np.ones(2)], side))
    (refusal,) = connection.refusals
    assert "is in an update already, one that this thread began and has not ended" in refusal
    assert "writing" not in refusal
    assert [m.name for m in engine.received] == [obj.get_name(), tensor.get_name()]


# A signal handler updates a text while its own thread is in the middle of writing the text's
# colour, and another thread's update holds the text's turn, waiting for that write to end. Run
# apart, with a time limit: a handler that waits for the turn never comes back. Prints the
# handler's outcome.
HANDLER_DURING_A_WRITE = r"""
import signal, sys, threading
from kovrel.context import k_text
from kovrel.socket import EngineError, Socket

text = k_text(Socket(("127.0.0.1", int(sys.argv[1])), timeout=10), "t")
print(text.get_name())


class Watched:
    # The text's write lock, telling when a thread other than the main one begins to wait for it.
    def __init__(self, lock):
        self.lock, self.waited_for = lock, threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if blocking and threading.current_thread() is not threading.main_thread():
            self.waited_for.set()
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()

    def _is_owned(self):
        return self.lock._is_owned()

    __enter__ = acquire

    def __exit__(self, *exc_info):
        self.release()


text._write_lock = watched = Watched(text._write_lock)
other = threading.Thread(target=text.update)


def handler(signum, frame):
    try:
        text.update()
        print("sent")
    except EngineError as error:
        print("refused:", error)


class Colour(tuple):
    def __getitem__(self, index):  # read inside the write
        if index == 0 and not other.is_alive():
            other.start()
            watched.waited_for.wait(10)  # the other thread holds the turn and waits for this write
            signal.raise_signal(signal.SIGUSR1)
        return super().__getitem__(index)


signal.signal(signal.SIGUSR1, handler)
text.color(Colour((0.25, 0.5, 0.75)))
other.join()
"""


def test_a_handler_updating_what_its_thread_is_writing_is_refused_before_it_waits(engine):
    done = subprocess.run([sys.executable, "-c", HANDLER_DURING_A_WRITE, str(engine.address[1])],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    name, outcome = done.stdout.splitlines()
    assert outcome.startswith("refused:") and "in the middle of writing to the object" in outcome
    sent = [m for m in engine.received if m.name == name]
    assert len(sent) == 1  # the other thread's update, after the write
    assert (sent[0].text.color.x, sent[0].text.color.z) == (0.25, 0.75)


# --- a tensor call that fails takes out only what it added ---------------------------------------

class Stamped(Numpy):
    """A tensor whose `_stamp` (run by the base after the update added its arrays and before it
    takes the message) runs `hook()` once."""

    hook = None

    def _stamp(self, message):
        super()._stamp(message)
        hook, self.hook = self.hook, None
        if hook:
            hook()


class Failing:
    """A connection whose sends fail while `down` is set."""

    def __init__(self, connection):
        self.connection, self.down = connection, True

    def send(self, message):
        if self.down:
            raise ConnectionError("engine down")
        return self.connection.send(message)


def test_a_failed_data_call_never_takes_out_what_another_call_added(engine):
    import io

    connection = Failing(engine.socket())
    tensor = Stamped(connection)
    x1, x2, from_b = np.full(2, 1.0), np.full(2, 2.0), np.full(2, 3.0)
    with pytest.raises(ConnectionError):
        tensor.update(data=x1)  # kept, and replaced by the next update(data=...)
    go_on, failed = threading.Event(), []

    class StopsPartWay(SideEffectSequence):
        def __iter__(self):
            yield from_b
            go_on.wait(10)  # the other thread's update runs meanwhile
            yield np.array([object()], dtype=object)  # cannot be encoded: the call fails

    def call_on_b():
        try:
            tensor._data(StopsPartWay([], None))
        except ValueError:
            failed.append(True)

    b = threading.Thread(target=call_on_b, daemon=True)

    def b_fails_before_the_take():
        go_on.set()
        b.join(10)

    b.start()
    connection.down = False
    tensor.hook = b_fails_before_the_take
    tensor.update(data=x2)
    tensor.update()
    assert failed == [True]
    arrays = [np.load(io.BytesIO(a)) for m in engine.received for a in m.numpy.np_array]
    assert [a.tolist() for a in arrays] == [x2.tolist()]


class WaitsInIteration(collections.abc.Sequence):
    """One item, whose iteration says so on `reading` and then waits for `go_on`."""

    def __init__(self, item):
        self.item, self.reading, self.go_on = item, threading.Event(), threading.Event()

    def __len__(self):
        return 1

    def __getitem__(self, index):
        return [self.item][index]

    def __iter__(self):
        self.reading.set()
        self.go_on.wait(10)  # the message is replaced meanwhile
        yield self.item


# a call on another thread whose encoding runs Python code, and what replaces the message meanwhile:
# an update (a call holds no turn), or the message moved into a fresh one (an update holds its turn)
CALLS_WHILE_REPLACED = {
    "_data, an update": (lambda t, value: t._data(value), lambda t: t.update(), "data"),
    "_filepath, an update": (lambda t, value: t._filepath(value), lambda t: t.update(), "path"),
    "update(data=...), a fresh message": (lambda t, value: t.update(data=value), lambda t: t._compact(), "data"),
    "update(filepath=...), a fresh message": (lambda t, value: t.update(filepath=value), lambda t: t._compact(),
                                              "path"),
}


@pytest.mark.parametrize("case", CALLS_WHILE_REPLACED)
def test_what_a_call_adds_reaches_the_message_sent_when_the_message_is_replaced_meanwhile(engine, case):
    import io

    call, replace, kind = CALLS_WHILE_REPLACED[case]
    tensor = Numpy(engine.socket())
    given = WaitsInIteration(np.full(2, 7.0) if kind == "data" else "added.npy")
    caller = threading.Thread(target=call, args=(tensor, given), daemon=True)
    caller.start()
    assert given.reading.wait(10)
    replace(tensor)
    given.go_on.set()
    caller.join(10)
    tensor.update()
    if kind == "data":
        arrays = [np.load(io.BytesIO(a)).tolist() for m in engine.received for a in m.numpy.np_array]
        assert arrays == [[7.0, 7.0]]
    else:
        assert [p for m in engine.received for p in m.filepath] == [os.path.abspath("added.npy")]


# --- writes around a failed send ------------------------------------------------------------------

class FailsOnceWritten:
    """A connection whose first send waits until `written()` holds (another thread's write has
    landed), then fails; later sends go through."""

    def __init__(self, connection, written):
        self.connection, self.written, self.failed = connection, written, False

    def send(self, message):
        if not self.failed:
            self.failed = True
            deadline = time.monotonic() + 10
            while not self.written() and time.monotonic() < deadline:
                time.sleep(0.001)
            raise ConnectionError("engine down")
        return self.connection.send(message)


def test_an_image_written_during_a_failed_send_replaces_the_unsent_one(engine):
    import io

    from kovrel.context import k_image

    first, second = np.zeros((2, 2)), np.ones((3, 3))
    image = k_image(FailsOnceWritten(engine.socket(), lambda: len(image.proto.image.np_array) == 1))

    def first_update():
        with pytest.raises(ConnectionError):
            image.update(data=first)

    updating = threading.Thread(target=first_update)
    updating.start()
    deadline = time.monotonic() + 10
    while (not image.proto.HasField("image") or image.proto.image.np_array) and time.monotonic() < deadline:
        time.sleep(0.001)  # until the first update has taken its data
    image.update(data=second)  # writes, then waits for the failing update's turn
    updating.join(10)
    (sent,) = engine.received
    assert [np.load(io.BytesIO(a)).shape for a in sent.image.np_array] == [(3, 3)]


class Colour(tuple):
    """A colour whose first component, read inside a setter's write, can make the write wait."""

    pause = None

    def __getitem__(self, index):
        if self.pause and index == 0:
            self.pause()
        return super().__getitem__(index)


def test_an_update_interrupted_while_it_waits_for_a_write_keeps_that_write(engine):
    from kovrel.context import k_text

    text = k_text(engine.socket(), "t")
    halfway, go_on = threading.Event(), threading.Event()
    colours = [Colour((i / 6, 0.0, 0.0)) for i in range(6)]
    colours[2].pause = lambda: (halfway.set(), go_on.wait(10))
    writer = threading.Thread(target=text.gradient, kwargs=dict(color_list=colours))
    writer.start()
    assert halfway.wait(10)  # two colours written, the write still going on

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            text.update()  # waits for the write, and is interrupted meanwhile
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    go_on.set()
    writer.join(10)
    text.update()
    assert len(engine.scene[text.get_name()].text.gradient) == 6


# --- what Python can set never crashes or hangs a send -------------------------------------------

# A failed send during which the object's record of what was written holds what Python set;
# run apart, since a crash would take the test run with it. Prints, for each value, the error
# of the failed update and what the next update sent.
ODD_RECORDS = r"""
import json, sys
from kovrel.render.panel import Panel

values = {"a text": "abc", "a number": 5, "an empty tuple": (), "a set of one name": {("panel",)},
          "names that raise": {("nope", "width")}, "a field the payload lacks": {("panel", "nope")}}


class Engine:
    def __init__(self):
        self.down, self.write, self.sent = True, None, []

    def send(self, message):
        if self.down:
            self.write()
            raise ConnectionError("engine down")
        self.sent.append(message.panel.width.value)
        return type(message)()


results = {}
for case, value in values.items():
    engine = Engine()
    panel = Panel(engine, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0)
    engine.write = lambda: setattr(panel, "_written_in_send", value)
    try:
        panel.update()
        error = None
    except BaseException as failure:
        error = type(failure).__name__
    engine.down = False
    panel.update()
    results[case] = [error, engine.sent]
print(json.dumps(results))
"""


def test_a_record_that_is_not_the_bases_fails_clearly_and_keeps_the_message():
    done = subprocess.run([sys.executable, "-c", ODD_RECORDS], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for case, (error, sent) in json.loads(done.stdout).items():
        assert error in ("TypeError", "AttributeError", "ValueError", "KeyError"), (case, error)
        assert sent == [0.5], case  # the unsent width went with the next update


# A write lock that works once and then raises on every call: the failed send's give-back must
# neither spin for ever nor lose the message. Run apart with a time limit.
BROKEN_LOCK = r"""
import threading
from kovrel.context import k_text


class BreaksAfterOnce:
    def __init__(self):
        self.lock, self.calls = threading.RLock(), 0

    def acquire(self, *args):
        self.calls += 1
        if self.calls > 1:
            raise RuntimeError("this lock broke")
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()

    def _is_owned(self):
        return self.lock._is_owned()


class Engine:
    down, sent = True, []

    def send(self, message):
        if self.down:
            raise ConnectionError("engine down")
        self.sent.append(message.text.str_text)
        return type(message)()


engine = Engine()
text = k_text(engine, "kept")
text._write_lock = BreaksAfterOnce()
try:
    text.update()
except BaseException as error:
    print(type(error).__name__, str(error))
text._write_lock = threading.RLock()
engine.down = False
text.update()
print(engine.sent)
"""


def test_a_write_lock_that_keeps_raising_fails_the_give_back_clearly_and_keeps_the_message():
    done = subprocess.run([sys.executable, "-c", BROKEN_LOCK], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    error, sent = done.stdout.splitlines()
    assert error == "RuntimeError this lock broke"
    assert sent == "['kept']"


# --- a daemon thread sending when the program ends ----------------------------------------------

# Daemon threads stream updates of every kind of object through one context while the program
# ends; `rounds` runs of it, each ending after its own short while.
STREAMING_DAEMONS = r"""
import sys, threading, time
import numpy as np
import kovrel
from kovrel.proto.envelope_schema import Kobj
from kovrel.render.chart import Chart
from kovrel.render.numpy import Numpy

context = kovrel.Context()
panel, text, image = context.panel("p", width=0.5), context.text("t"), context.image()
chart, tensor, pixels = Chart(context.nsocket), Numpy(context.nsocket), np.zeros((8, 8, 3))
series = chart.metric(x=[0.0], label="s")
streams = [
    lambda w: panel.set_width(w).update(),
    lambda w: text.text(w).update(),
    lambda w: image.update(data=pixels),
    lambda w: context.nsocket.send(Kobj(type="Panel", name="raw")),
    lambda w: (series.append_values(x=[w]), chart.update()),
    lambda w: tensor.update(data=pixels),
]


def stream(send):
    w = 0.0
    while True:
        w = (w + 0.01) % 1
        send(w)


for send in streams:
    threading.Thread(target=stream, args=(send,), daemon=True).start()
time.sleep(float(sys.argv[1]))
"""


@pytest.mark.parametrize("lasts", [0.02, 0.05, 0.1, 0.2])
def test_a_program_ending_while_daemon_threads_send_exits_as_it_would_without_kovrel(engine, lasts):
    done = subprocess.run([sys.executable, "-c", STREAMING_DAEMONS, str(lasts)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ))
    assert (done.returncode, done.stderr) == (0, "")


# --- updates interrupted by a signal handler while the engine is away ---------------------------

# Updates of an 8 MiB array, retried while the engine is away and interrupted every 2 ms by a
# signal handler that raises KeyboardInterrupt; run apart. Prints how many arrays the message
# holds and how much the resident memory grew.
INTERRUPTED_BY_A_HANDLER = r"""
import resource, signal, socket
import numpy as np
from kovrel.render.numpy import Numpy
from kovrel.socket import Socket


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


listener = socket.create_server(("127.0.0.1", 0))
gone = Socket(listener.getsockname()[1], timeout=1)
listener.close()
gone.close()
tensor, array = Numpy(gone), np.ones(1 << 20)  # 8 MiB


armed = False


def interrupt(signum, frame):  # only inside an update: the loop itself is never interrupted
    if armed:
        raise KeyboardInterrupt


signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
for attempt in range(100):
    if attempt == 10:
        before = resident()
    try:
        armed = True
        tensor.update(data=array)
        armed = False
    except (KeyboardInterrupt, ConnectionError):
        armed = False
signal.setitimer(signal.ITIMER_REAL, 0)
print(len(tensor.proto.numpy.np_array), resident() - before)
"""


def test_updates_interrupted_by_a_handler_keep_one_array_in_memory():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_BY_A_HANDLER], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    held, grown = map(int, done.stdout.split())
    assert held == 1
    assert grown < 80 << 20, f"{grown >> 20} MB kept by 90 interrupted updates of 8 MiB (one copy each: 720 MB)"
