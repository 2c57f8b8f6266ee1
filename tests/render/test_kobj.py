"""The scene-object base: what a send writes, clears and keeps, names, copies and placement."""
import contextlib
import copy
import io
import inspect
import json
import numbers
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.render.chart import Chart
from kovrel.render import kobj
from kovrel.render.kobj import Kobj, chained
from kovrel.render.legacygraph import LegacyGraph
from kovrel.render.numpy import Numpy
from kovrel.render.panel import Panel
from kovrel.render.spaceplot import SpacePlot
from kovrel.socket import EngineError, Socket


class Note(Kobj):
    """A small scene object: a text payload and file paths."""

    def __init__(self, nsocket):
        super().__init__(nsocket, Note.get_type())

    @chained
    def say(self, text):
        self.proto.text.str_text = text

    @chained
    def attach(self, path):
        self.proto.filepath.append(path)

    def _clear_data(self):
        self.proto.text.ClearField("str_text")


def test_a_send_carries_the_kind_at_sending_time_and_clears_after(recording):
    note = Note(recording).say("hello").attach("/a.obj")
    note.type = "Memo"
    assert note.update() is note
    sent = recording.last
    assert (sent.type, sent.name, sent.id) == ("Memo", note.get_name(), sent.id)
    assert (sent.text.str_text, list(sent.filepath)) == ("hello", ["/a.obj"])

    assert note.proto.text.str_text == "" and list(note.proto.filepath) == []
    note.say("again").update()
    assert recording.last.text.str_text == "again" and list(recording.last.filepath) == []


def test_a_failed_send_clears_nothing(recording):
    note = Note(recording).say("hello").attach("/a.obj")
    recording.fail_with = ConnectionError("engine down")
    with pytest.raises(ConnectionError, match="engine down"):
        note.update()
    assert note.proto.text.str_text == "hello" and list(note.proto.filepath) == ["/a.obj"]

    recording.fail_with = None
    note.update()
    assert recording.last.text.str_text == "hello" and list(recording.last.filepath) == ["/a.obj"]


# Failed updates while the engine is away, in a child process with a memory limit:
# the object is made with POINTS values per list, then each attempt changes what the
# case changes and calls update(), which fails. Prints the growth of the resident
# memory over ATTEMPTS attempts (after a few to settle) and what the first update
# that goes through sends, hex-encoded.
FAILED_UPDATES = """
import json, resource, sys

with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30),) * 2)

from kovrel.render.chart import Chart
from kovrel.render.legacygraph import LegacyGraph
from kovrel.render.spaceplot import SpacePlot

POINTS, ATTEMPTS = 5_000, 5_000


class Engine:
    up = False
    sent = []

    def send(self, message):
        if not self.up:
            raise ConnectionError("engine down")
        self.sent.append(message.SerializeToString())
        return type(message)()


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


engine, values = Engine(), [float(i) for i in range(POINTS)]
case = sys.argv[1]
if case == "Chart":
    target = Chart(engine)
    target.metric(x=values, y=values, z=values, label="s")
    change = lambda: None
elif case == "SpacePlot":
    target = SpacePlot(engine)
    change = lambda: target.set_points(values, values, values)
else:
    target = LegacyGraph(engine)
    change = lambda: target.points(values)


def attempt():
    change()
    try:
        target.update()
    except ConnectionError:
        pass


for _ in range(20):
    attempt()
before = resident()
for _ in range(ATTEMPTS):
    attempt()
grown = resident() - before
engine.up = True
target.update()
print(json.dumps({"grown": grown, "sent": [m.hex() for m in engine.sent]}))
"""

# what the update that goes through must carry: each list once, whole
DELIVERED = {
    "Chart": lambda m: [list(p.points_x) for p in m.chart.metrics] == [list(range(5_000))]
    and list(m.chart.metrics[0].points_z) == list(range(5_000)),
    "SpacePlot": lambda m: [list(m.spaceplot.points_X), list(m.spaceplot.points_Z)] == [list(range(5_000))] * 2,
    "LegacyGraph": lambda m: list(m.legacygraph.points) == list(range(5_000)),
}


@pytest.mark.parametrize("case", sorted(DELIVERED))
def test_failed_updates_keep_no_memory_and_the_next_one_delivers_once(case):
    done = subprocess.run([sys.executable, "-c", FAILED_UPDATES, case], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["grown"] < 50 << 20, f"{result['grown'] >> 20} MB kept by 5,000 failed updates"
    (sent,) = [KobjMessage.FromString(bytes.fromhex(m)) for m in result["sent"]]
    assert DELIVERED[case](sent)


def test_nothing_is_lost_while_the_engine_is_away(engine):
    note = Note(engine.socket()).say("hello")
    engine.stop()
    with pytest.raises(ConnectionError) as error:
        note.update()
    assert "%s:%d" % engine.address in str(error.value)

    engine.restart()
    note.update()
    assert [m.text.str_text for m in engine.received] == ["hello"]


class WritingDuringSend:
    """A connection whose sends run `write`, when set, once the message has left, or just
    before the send fails (with `fails`): what a setter on another thread does while the
    message travels."""

    def __init__(self, connection):
        self.connection, self.write, self.fails = connection, None, False

    def send(self, message):
        write, self.write = self.write or (lambda: None), None
        if self.fails:
            write()
            raise ConnectionError("engine down")
        answer = self.connection.send(message)
        write()
        return answer


def _chart(nsocket):
    chart = Chart(nsocket).set_attribute(["wireframe"])
    chart.metric(x=[1.0], label="s")
    return chart


def _series(chart):
    return next(iter(chart.metrics.values()))


# (object, what is written during its update, what the next update then sends: given the
# messages the engine got and whether the update during which it was written failed)
DURING_SEND = {
    "panel width": (lambda nsocket: Panel(nsocket, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0),
                    lambda p: p.set_width(0.7),
                    lambda got, failed: got[-1].panel.width.value == pytest.approx(0.7)
                    and got[-1].panel.HasField("height") == failed),
    "note text and path": (lambda nsocket: Note(nsocket).say("hello").attach("/a.obj").position(1, 2, 3),
                           lambda n: n.say("again").attach("/b.obj"),
                           lambda got, failed: got[-1].text.str_text == "again"
                           and list(got[-1].filepath) == ["/a.obj", "/b.obj"][not failed:]
                           and list(got[-1].transformation) == ["position"]),
    "tensor arrays": (lambda nsocket: Numpy(nsocket, np.zeros(2)),
                      lambda t: t._data(np.ones(3)),
                      lambda got, failed: len(got[-1].numpy.np_array) == 1 + failed),
    "chart series": (_chart, lambda c: _series(c).append_values(x=[2.0]),
                     lambda got, failed: [list(m.points_x) for m in got[-1].chart.metrics] == [[1.0, 2.0]]
                     and list(got[-1].chart.attributes) == ["wireframe"] and len(got) == 2 - failed),
    # values set back to zero, and a kept list replaced, win over what the failed send held
    "panel width to zero": (lambda nsocket: Panel(nsocket, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0),
                            lambda p: p.set_width(0.0),
                            lambda got, failed: got[-1].panel.HasField("width") and got[-1].panel.width.value == 0),
    "chart domain to zero": (lambda nsocket: Chart(nsocket, "c", [0.0, 5.0]), lambda c: c.set_domain(0.0, 0.0),
                             lambda got, failed: (got[-1].chart.domain.min, got[-1].chart.domain.max) == (0, 0)),
    "chart tags replaced": (_chart, lambda c: c.set_attribute(["b"], clear_attributes=True),
                            lambda got, failed: list(got[-1].chart.attributes) == ["b"]),
    # a plain field written back to its default during the send: a write, whatever its value
    "tensor shown no more": (lambda nsocket: Numpy(nsocket, np.zeros(2)).visualize(True),
                             lambda t: t.visualize(False),
                             lambda got, failed: got[-1].numpy.visualize is False),
    "panel name emptied": (lambda nsocket: Panel(nsocket, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0).set_panel_name("title"),
                           lambda p: p.set_panel_name(""),
                           lambda got, failed: got[-1].panel.name == ""),
    "panel colour with zeros": (lambda nsocket: Panel(nsocket, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0)
                                .set_background_color((0.9, 0.8, 0.7)),
                                lambda p: p.set_background_color((0.0, 0.0, 0.5)),
                                lambda got, failed: (got[-1].panel.bg_color.x, got[-1].panel.bg_color.y,
                                                     got[-1].panel.bg_color.z) == (0, 0, 0.5)),
    # a list written whole replaces what the send held, however short
    "text gradient replaced": (lambda nsocket: _text(nsocket).gradient([(1, 0, 0), (0, 1, 0)]),
                               lambda t: t.gradient([(0, 0, 1)]),
                               lambda got, failed: [_triple(c) for c in got[-1].text.gradient] == [(0, 0, 1)]),
    "graph points replaced": (lambda nsocket: LegacyGraph(nsocket, [1.0, 2.0]), lambda g: g.points([3.0]),
                              lambda got, failed: list(got[-1].legacygraph.points) == [3.0]),
    "plot points replaced": (lambda nsocket: SpacePlot(nsocket).set_points([1.0, 2.0], [1.0, 2.0], [1.0, 2.0]),
                             lambda p: p.set_points([3.0], [4.0], [5.0]),
                             lambda got, failed: [list(got[-1].spaceplot.points_X), list(got[-1].spaceplot.points_Z)]
                             == [[3.0], [5.0]]),
}


@pytest.mark.parametrize("failed", [False, True], ids=["sent", "failed"])
@pytest.mark.parametrize("case", sorted(DURING_SEND))
def test_what_is_written_during_a_send_goes_with_the_next_update(engine, case, failed):
    make, write, next_sends = DURING_SEND[case]
    connection = WritingDuringSend(engine.socket())
    obj = make(connection)
    connection.write, connection.fails = (lambda: write(obj)), failed
    if failed:
        with pytest.raises(ConnectionError):
            obj.update()
    else:
        obj.update()
    connection.fails = False
    obj.update()
    assert next_sends(engine.received, failed)


# --- one object on several threads -------------------------------------------------------------

@pytest.fixture
def switching():
    """Threads take turns every 10 µs, not every 5 ms: a step that another thread's
    write can fall into is hit within a few thousand turns."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def _on_threads(*workers):
    """Runs each worker on a thread of its own, to its end; raises what the first failure raised."""
    failures = []

    def run(worker):
        try:
            worker()
        except BaseException as error:  # handed to the test's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(worker,), daemon=True) for worker in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "a thread is stuck"
    if failures:
        raise failures[0]


def test_updates_on_several_threads_leave_the_engine_on_the_last_value_written(engine, switching):
    panel = Panel(engine.socket(), "p", 0.5, 1.0, 0.0, 0.0, "2d", 0)
    updated, last = [], []

    def set_widths():  # each width larger than the one before, until both updaters are done
        width = 0
        while len(updated) < 2:
            width += 1
            panel.set_width(width)
        last.append(width)

    def update_while_written():
        for _ in range(300):
            panel.update()
        updated.append(True)

    _on_threads(set_widths, update_while_written, update_while_written)
    panel.update()
    sent = [m.panel.width.value for m in engine.received if m.panel.HasField("width")]
    assert sent == sorted(sent), "a frame carried an older width than the frame before it"
    assert sent[-1] == last[-1]


def _text(nsocket):
    from kovrel.context import k_text

    return k_text(nsocket, 0)


class UpdatedMidWrite(numbers.Real):
    """A number whose conversion, when the message library asks for it inside a setter's
    write, has another thread update the object and waits a moment for that update: a send
    taking the message in the middle of the write."""

    def __init__(self, value, obj):
        self.value, self.obj, self.updater = value, obj, None

    def __float__(self):
        if self.updater is None:
            done = threading.Event()
            self.updater = threading.Thread(target=lambda: (self.obj.update(), done.set()), daemon=True)
            self.updater.start()
            done.wait(0.3)  # an update that waits for the write to end goes on after it
        return float(self.value)

    # the rest of numbers.Real, unused
    __abs__ = __add__ = __ceil__ = __eq__ = __floor__ = __floordiv__ = __le__ = __lt__ = __mod__ = __mul__ = None
    __neg__ = __pos__ = __pow__ = __radd__ = __rfloordiv__ = __rmod__ = __rmul__ = __round__ = None
    __rpow__ = __rtruediv__ = __truediv__ = __trunc__ = None


def _text(nsocket):
    from kovrel.context import k_text

    return k_text(nsocket, 0)


def _image(nsocket):
    from kovrel.context import k_image

    return k_image(nsocket)


def _triple(vector):
    return vector.x, vector.y, vector.z


# Setters written in Python (the base's placing, the engine context's objects): (make, write
# 5 with the number given first, what the engine then holds)
PYTHON_SETTERS = {
    "panel position": (lambda s: Panel(s, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0), lambda o, n: o.position(n, 5, 5),
                       lambda held: _triple(held.transformation["position"]) == (5, 5, 5)),
    "chart position": (Chart, lambda o, n: o.position(n, 5, 5),
                       lambda held: _triple(held.transformation["position"]) == (5, 5, 5)),
    "text": (_text, lambda o, n: o.text(n), lambda held: held.text.num_text == 5),
    "text colour": (_text, lambda o, n: o.color((n, 5, 5)), lambda held: _triple(held.text.color) == (5, 5, 5)),
    "image scale": (_image, lambda o, n: o.scale(n, 5, 5),
                    lambda held: _triple(held.transformation["scale"]) == (5, 5, 5)),
}


@pytest.mark.parametrize("case", sorted(PYTHON_SETTERS))
def test_a_send_never_takes_the_message_in_the_middle_of_a_python_setter(engine, case):
    make, write, holds = PYTHON_SETTERS[case]
    obj = make(engine.socket())
    number = UpdatedMidWrite(5, obj)
    write(obj, number)
    number.updater.join(10)
    obj.update()
    assert holds(engine.scene[obj.get_name()])


class SignalledMidWrite(UpdatedMidWrite):
    """A number whose conversion, inside a setter's write, raises a signal: its handler runs
    there, on the writing thread, and updates the object."""

    def __float__(self):
        signal.raise_signal(signal.SIGUSR1)
        return float(self.value)


@pytest.mark.parametrize("case", sorted(PYTHON_SETTERS))
def test_a_signal_handler_updating_inside_a_setter_never_takes_half_the_write(engine, case):
    make, write, holds = PYTHON_SETTERS[case]
    obj, outcomes = make(engine.socket()), []

    def handler(signum, frame):
        try:
            obj.update()
            outcomes.append("sent")
        except EngineError as error:
            outcomes.append("refused: " + str(error))

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        write(obj, SignalledMidWrite(5, obj))
    finally:
        signal.signal(signal.SIGUSR1, previous)
    obj.update()
    assert len(outcomes) == 1 and (outcomes[0] == "sent" or "in the middle of writing" in outcomes[0])
    assert holds(engine.scene[obj.get_name()])


@pytest.mark.parametrize("make", [
    lambda: Panel(None, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0).set_width(0.3).position(1, 2, 3),
    lambda: _chart(None),
    lambda: Numpy(None, np.arange(3)).visualize(True),
], ids=["panel", "chart", "tensor"])
def test_copies_and_pickles_keep_the_message_and_take_turns_of_their_own(recording, make):
    import pickle

    obj = make()
    for clone in (copy.deepcopy(obj), pickle.loads(pickle.dumps(obj)), copy.copy(obj)):
        assert type(clone) is type(obj) and clone.proto == obj.proto and clone.get_name() == obj.get_name()
        assert clone._sending is not obj._sending and clone._writing is not obj._writing
        clone._nsocket = recording
        with obj._sending:  # the source busy on another update: the copy goes its own way
            clone.update()
    assert len(recording.sent) == 3


class HeldSend:
    """A connection whose first send waits for `release`, then fails; later ones go through."""

    def __init__(self, connection):
        self.connection, self.entered, self.release = connection, threading.Event(), threading.Event()

    def send(self, message):
        if not self.entered.is_set():
            self.entered.set()
            self.release.wait(30)
            raise ConnectionError("no answer in time")
        return self.connection.send(message)


def test_a_failed_send_never_lands_over_a_later_one(engine):
    connection = HeldSend(engine.socket())
    panel = Panel(connection, "p", 0.5, 1.0, 0.0, 0.0, "2d", 0).set_width(0.1)

    def first_update():
        with pytest.raises(ConnectionError):
            panel.update()

    def later_update():
        connection.entered.wait(30)
        panel.set_width(0.2).set_height(0.3)
        releasing = threading.Timer(0.2, connection.release.set)  # the later update waits its turn meanwhile
        releasing.start()
        panel.update()
        releasing.join()

    _on_threads(first_update, later_update)
    panel.update()
    (width, height) = engine.scene[panel.get_name()].panel.width.value, engine.scene[panel.get_name()].panel.height.value
    assert (width, height) == (pytest.approx(0.2), pytest.approx(0.3))
    assert [round(m.panel.width.value, 3) for m in engine.received if m.panel.HasField("width")] == [0.2]


class DroppingEvery:
    """A connection that drops every `nth` send, as an engine that comes and goes."""

    def __init__(self, connection, nth):
        self.connection, self.nth, self.count = connection, nth, 0

    def send(self, message):
        self.count += 1
        if self.nth and self.count % self.nth == 0:
            raise ConnectionError("dropped")
        return self.connection.send(message)


@pytest.mark.parametrize("nth", [0, 5], ids=["every send answered", "one send in five dropped"])
def test_arrays_written_on_another_thread_around_sends_arrive_once_each(engine, switching, nth):
    tensor = Numpy(DroppingEvery(engine.socket(), nth))
    count, done = 20_000, threading.Event()

    def write():
        for i in range(count):
            tensor._data(np.full(8, i, dtype=np.int32))
        done.set()

    def update():
        while not done.is_set():
            with contextlib.suppress(ConnectionError):
                tensor.update()

    _on_threads(write, update)
    while True:
        with contextlib.suppress(ConnectionError):
            tensor.update()
            break
    arrived = [int(np.load(io.BytesIO(a))[0]) for m in engine.received for a in m.numpy.np_array]
    assert sorted(arrived) == list(range(count))


# Updates with a large array, each interrupted before its send (as a notebook cell that is
# stopped and run again), in a child process: prints the growth of the resident memory.
INTERRUPTED_UPDATES = """
import resource
import numpy as np
from kovrel.render.kobj import Kobj
from kovrel.render.numpy import Numpy


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def interrupted(self, debug=False):
    raise KeyboardInterrupt


Kobj.update = interrupted
tensor, array = Numpy(None), np.ones(1 << 17)  # 1 MiB
for attempt in range(60):
    if attempt == 10:
        before = resident()
    try:
        tensor.update(data=array + attempt)
    except KeyboardInterrupt:
        pass
assert len(tensor.proto.numpy.np_array) == 1
print(resident() - before)
"""


def test_updates_interrupted_before_their_send_keep_one_array(tmp_path):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_UPDATES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 20 << 20, f"{int(done.stdout) >> 20} MB kept by 50 interrupted updates of 1 MiB"


# Updates retried while the engine is away, each interrupted at a random line of the base's or
# the connection's Python code, in a child process: prints whether every attempt left the
# undelivered width and one array in place, and the growth of the resident memory.
INTERRUPTED_ANYWHERE = """
import random, resource, socket, sys
import numpy as np
import kovrel.socket
from kovrel.render import kobj
from kovrel.render.numpy import Numpy
from kovrel.render.panel import Panel


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


listener = socket.create_server(("127.0.0.1", 0))
gone = kovrel.socket.Socket(listener.getsockname()[1], timeout=1)
listener.close()
gone.close()  # the engine is away: every send fails, or is interrupted
panel = Panel(gone, "p", 0.25, 1.0, 0.0, 0.0, "2d", 0)
tensor, array = Numpy(gone), np.ones(1 << 19)  # 4 MiB
chance = random.Random(7)
files = {kobj.__file__, kovrel.socket.__file__}


def interrupting(frame, event, arg):
    if frame.f_code.co_filename not in files:
        return None

    def at_lines(frame, event, arg):
        if event == "line" and chance.random() < 0.08:
            raise KeyboardInterrupt
        return at_lines

    return at_lines


kept = True
for attempt in range(300):
    if attempt == 20:
        before = resident()
    sys.settrace(interrupting)
    try:
        panel.update() if attempt % 2 else tensor.update(data=array + attempt)
    except (KeyboardInterrupt, ConnectionError):
        pass
    finally:
        sys.settrace(None)
    kept = kept and panel.proto.panel.width.value == 0.25 and len(tensor.proto.numpy.np_array) == 1
print(kept, resident() - before)
"""


def test_updates_interrupted_anywhere_keep_what_they_did_not_deliver_and_no_more():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_ANYWHERE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    kept, grown = done.stdout.split()
    assert kept == "True", "an interrupted update lost the width or an array, or kept two"
    assert int(grown) < 64 << 20, f"{int(grown) >> 20} MB kept by 280 interrupted updates (one copy each: 560 MB)"


class CountingSocket(Socket):
    """An engine connection whose own `send` counts the messages it is handed."""

    def send(self, message):
        self.seen = getattr(self, "seen", 0) + 1
        return super().send(message)


def test_a_connection_with_a_send_of_its_own_is_handed_every_message(engine):
    connection = CountingSocket(engine.address)
    note = Note(connection).say("hello")
    note.update().say("again").update()
    assert connection.seen == 2 and [m.text.str_text for m in engine.received] == ["hello", "again"]


def test_an_update_interrupted_while_the_next_message_is_made_keeps_the_message(recording, monkeypatch):
    note = Note(recording).say("hello").attach("/a.obj")

    def interrupted(self):
        self.proto.text.ClearField("str_text")
        raise KeyboardInterrupt

    monkeypatch.setattr(Note, "_clear_data", interrupted)
    with pytest.raises(KeyboardInterrupt):
        note.update()
    monkeypatch.undo()
    note.update()
    assert [(m.text.str_text, list(m.filepath)) for m in recording.sent] == [("hello", ["/a.obj"])]


def test_debug_asks_the_engine_for_details(engine):
    note = Note(engine.socket()).say("hello")
    note.update(True).update()
    first, second = engine.received
    assert first.HasField("debug") and first.debug.type == "Note"
    assert not second.HasField("debug")
    assert any(line.startswith("engine: debug") for line in engine.log)


def test_an_object_without_connection_says_so():
    with pytest.raises(ConnectionError, match="without an engine connection"):
        Note(None).update()


def test_kinds_and_unique_names():
    class Sticky(Note):
        _kind = "Sticker"

    assert (Note.get_type(), Sticky.get_type(), Kobj.get_type()) == ("Note", "Sticker", "Kobj")
    notes = [Note(None) for _ in range(3)]
    names = [n.get_name() for n in notes]
    assert len(set(names)) == 3 and all(isinstance(n, str) for n in names)
    assert sorted(names) == names  # made in this order, named in this order
    before = notes[0].get_name()
    assert notes[0].set_random_unique_name() is notes[0]
    assert notes[0].get_name() not in (before, *names[1:])


# Two scripts, one after the other, each making its first panel on the engine.
SCRIPTS = [
    "import kovrel; kovrel.Context().panel('dashboard').set_border_color((1.0, 0.0, 0.0))"
    ".set_background_image('dashboard.png').update()",
    "import kovrel; kovrel.Context().panel('plots').update()",
]


def test_objects_of_two_scripts_keep_apart(engine):
    for script in SCRIPTS:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
    first, second = engine.received
    assert first.name != second.name and len(engine.scene) == 2
    plots = engine.scene[second.name]
    assert plots.panel.name == "plots" and not plots.panel.HasField("border_color")
    assert plots.panel.WhichOneof("background") is None


def test_copy_is_a_new_message_each_time(recording):
    note = Note(recording).say("hello")
    first = note.copy
    assert first is not note.proto and first == note.copy
    assert (first.type, first.name, first.text.str_text) == ("Note", note.get_name(), "hello")
    first.text.str_text = "changed"
    assert note.proto.text.str_text == "hello"


def test_a_shallow_copy_has_its_own_message(recording):
    note = Note(recording).say("hello")
    clone = copy.copy(note)
    assert type(clone) is Note and clone.get_name() == note.get_name()
    clone.say("changed").set_random_unique_name()
    assert note.proto.text.str_text == "hello" and note.get_name() != clone.get_name()


def test_send_to_accepts_an_object_a_name_or_an_id(recording):
    panel, note = Note(recording), Note(recording)
    note.send_to(panel)
    assert (note.proto.to_panel, note.proto.panel_id.value) == (panel.get_name(), panel.copy.id)
    assert Note(recording).send_to("side").proto.to_panel == "side"
    by_id = Note(recording).send_to(0).proto
    assert by_id.HasField("panel_id") and by_id.panel_id.value == 0
    with pytest.raises(TypeError, match="send_to"):
        note.send_to(1.5)


# How an object is sent to a panel (by the object, its name or its id), and the
# (to_panel, panel_id) that the engine then holds for it.
MOVES = {
    "object": (lambda panel: panel, lambda panel: (panel.get_name(), panel.copy.id)),
    "name": (lambda panel: panel.get_name(), lambda panel: (panel.get_name(), None)),
    "id": (lambda panel: panel.copy.id, lambda panel: ("", panel.copy.id)),
}


@pytest.mark.parametrize("first_by", [move for move, _ in MOVES.values()], ids=list(MOVES))
@pytest.mark.parametrize("second_by, placement", MOVES.values(), ids=list(MOVES))
def test_the_last_send_to_is_the_only_panel(engine, first_by, second_by, placement):
    nsocket = engine.socket()
    left, right, note = Note(nsocket).update(), Note(nsocket).update(), Note(nsocket)
    note.send_to(first_by(left)).update()
    note.send_to(second_by(right)).update()
    held = engine.scene[note.get_name()]
    assert (held.to_panel, held.panel_id.value if held.HasField("panel_id") else None) == placement(right)


def test_a_refused_panel_changes_nothing(recording):
    panel = Note(recording)
    note = Note(recording).send_to(panel)
    for refused in (-1, 2**64):
        with pytest.raises(ValueError):
            note.send_to(refused)
    assert (note.proto.to_panel, note.proto.panel_id.value) == (panel.get_name(), panel.copy.id)


def test_position_takes_keywords_or_positions(recording):
    note = Note(recording).position(x=1, y=2.5, z=-3)
    value = note.proto.transformation["position"]
    assert (value.x, value.y, value.z) == (1, 2.5, -3)
    note.position(4, 5, 6)
    assert note.proto.transformation["position"].x == 4


def test_delete_removes_the_object_from_the_engine(engine):
    note = Note(engine.socket()).say("hello").update()
    assert note.get_name() in engine.scene
    assert note.delete() is note
    assert engine.received[-1].opcode == Opcode.REMOVE and engine.received[-1].name == note.get_name()
    assert note.get_name() not in engine.scene


def test_chained_returns_the_object_unless_the_body_returns_something():
    class Thing:
        @chained
        def nothing(self, a, b=2):
            pass

        @chained
        def something(self):
            return 42

    thing = Thing()
    assert thing.nothing(1) is thing and thing.something() == 42
    assert str(inspect.signature(Thing.nothing)) == "(self, a, b=2)"
    with pytest.raises(TypeError):
        thing.nothing()


SAMPLE = {bool: True, str: "x", bytes: b"x", float: 1.0, int: 1}


def _fill_every_field(message):
    """Writes every field of a payload message, whatever its type."""
    for field in message.DESCRIPTOR.fields:
        target = getattr(message, field.name)
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            value = field.message_type.fields_by_name["value"]
            if value.message_type is not None:
                target["k"].SetInParent()
            else:
                target["k"] = SAMPLE[type(value.default_value)]
        elif field.message_type is not None:
            target.add() if field.is_repeated else target.SetInParent()
        elif field.is_repeated:
            target.append(1 if field.enum_type else SAMPLE[{9: str, 12: bytes, 8: bool}.get(field.type, float)])
        else:
            setattr(message, field.name, SAMPLE[type(field.default_value)])


def _all_field_objects():
    from kovrel.render.dismiss import Dismiss
    from kovrel.render.mesh import Mesh
    from kovrel.render.panel import Panel
    from kovrel.render.purge import Purge
    from kovrel.render.swarm import Swarm
    from kovrel.render.wedgeplot import WedgePlot

    def made(cls, *args):
        obj = cls.__new__(cls)
        Kobj.__init__(obj, None, cls.get_type())
        return obj

    return [(made(Panel), "panel"), (made(Mesh), "mesh"), (made(Swarm), "swarm"), (made(WedgePlot), "pie"),
            (made(Purge), "purge"), (made(Dismiss), "dismiss")]


@pytest.mark.parametrize("obj, payload", _all_field_objects(), ids=lambda v: v if isinstance(v, str) else "")
def test_clear_data_of_a_class_that_clears_everything_leaves_no_field(obj, payload):
    """A field added to the payload and forgotten in its class's table would survive here."""
    _fill_every_field(getattr(obj.proto, payload))
    assert getattr(obj.proto, payload).ByteSize() > 0
    obj._clear_data()
    assert getattr(obj.proto, payload).ByteSize() == 0
    assert obj.proto.WhichOneof("data") == payload


# Builds a scene object holding a large text (an argument of SIZE bytes), drops it, and
# prints the resident memory before, while it lives, and after.
DROPPED = """
import gc, json, resource, sys

SIZE = 64 << 20


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


from kovrel.render.panel import Panel
from kovrel.render.swarm import Swarm

make = {
    "Panel name": lambda big: Panel(None, big, 0.5, 0.5, 0.0, 0.0, "2d", 0),
    "Panel background image": lambda big: Panel(None, "main", 0.5, 0.5, 0.0, 0.0, "2d", 0).set_background_image(big),
    "Swarm texture": lambda big: Swarm(None).particle_texture(big),
}[sys.argv[1]]
make("x")  # the first object of its kind
before = resident()
obj = make("x" * SIZE)
living = resident()
del obj
gc.collect()
print(json.dumps([before, living, resident()]))
"""


@pytest.mark.parametrize("case", ["Panel name", "Panel background image", "Swarm texture"])
def test_a_dropped_object_gives_its_memory_back(case):
    done = subprocess.run([sys.executable, "-c", DROPPED, case], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    before, living, after = json.loads(done.stdout)
    assert living - before > 64 << 20  # the object holds its text (and its message a copy)
    assert after - before < 16 << 20, f"{(after - before) >> 20} MB still held after the object was dropped"


# Imports each scene-object module with an envelope whose payload messages have one
# more field, "shadow", and prints what each import raises.
SHADOWED = """
import json, sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import kovrel.proto.envelope_schema as envelope
import kovrel.render.kobj  # the base keeps the real envelope

real = envelope.Kobj.DESCRIPTOR
payloads = {field.message_type.full_name for field in real.oneofs_by_name["data"].fields}
pool, added = descriptor_pool.DescriptorPool(), set()


def add(file):
    if file.name in added:
        return
    for dependency in file.dependencies:
        add(dependency)
    proto = descriptor_pb2.FileDescriptorProto()
    file.CopyToProto(proto)
    for message in proto.message_type:
        if f"{proto.package}.{message.name}" in payloads:
            message.field.add(name="shadow", number=999, type=descriptor_pb2.FieldDescriptorProto.TYPE_BOOL,
                              label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    pool.Add(proto)
    added.add(file.name)


add(real.file)
envelope.Kobj = message_factory.GetMessageClass(pool.FindMessageTypeByName(real.full_name))
raised = {}
for module in sys.argv[1:]:
    try:
        __import__(module)
        raised[module] = None
    except Exception as error:
        raised[module] = f"{type(error).__name__}: {error}"
print(json.dumps(raised))
"""

SCENE_CLASSES = [
    ("kovrel.render.panel", "Panel", "panel"),
    ("kovrel.render.numpy", "Numpy", "numpy"),
    ("kovrel.render.mesh", "Mesh", "mesh"),
    ("kovrel.render.swarm", "Swarm", "swarm"),
    ("kovrel.render.chart", "Chart", "chart"),
    ("kovrel.render.spaceplot", "SpacePlot", "spaceplot"),
    ("kovrel.render.wedgeplot", "WedgePlot", "pie"),
    ("kovrel.render.legacygraph", "LegacyGraph", "legacygraph"),
    ("kovrel.load", "Load", "load"),
    ("kovrel.render.purge", "Purge", "purge"),
    ("kovrel.render.dismiss", "Dismiss", "dismiss"),
]


@pytest.fixture(scope="module")
def shadowed_imports():
    modules = [module for module, _, _ in SCENE_CLASSES]
    done = subprocess.run([sys.executable, "-c", SHADOWED, *modules], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("module, name, payload", SCENE_CLASSES, ids=[row[1] for row in SCENE_CLASSES])
def test_a_payload_field_without_a_row_fails_at_import(shadowed_imports, module, name, payload):
    """Every field of the payload states whether `_clear_data` clears or keeps it."""
    assert shadowed_imports[module] == (f"RuntimeError: {name}: the payload field {payload}.shadow has no row: "
                                        "say whether _clear_data clears it or keeps it")


@pytest.mark.parametrize("module, name", [
    ("render.panel", "Panel"), ("render.numpy", "Numpy"), ("render.vector", "Vector"), ("render.chart", "Chart"),
    ("render.mesh", "Mesh"), ("render.swarm", "Swarm"), ("render.spaceplot", "SpacePlot"),
    ("render.wedgeplot", "WedgePlot"), ("render.legacygraph", "LegacyGraph"), ("render.kobj", "Kobj"),
    ("load", "Load"), ("save", "Save"), ("context", "k_image"), ("context", "k_text"), ("context", "k_model"),
    ("render.purge", "Purge"), ("render.dismiss", "Dismiss"),
])
def test_help_on_update_says_what_threads_and_a_failed_update_get(module, name):
    import importlib
    import pydoc

    text = pydoc.render_doc(getattr(importlib.import_module(f"kovrel.{module}"), name).update)
    assert "Threads may share" in text and "failed update" in text and "signal handler" in text
