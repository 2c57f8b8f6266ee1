"""Chart.update against the same message built and sent in plain Python, both sent to the engine.

Inputs: 3 charts in rotation, each holding 8 series of 50,000 points (x, y and z, 50,000 each;
a label, two tags and a colour; each chart its own random values), every series marked changed
before each call. The points are given twice, each a run of its own: as Python lists of floats,
then as NumPy float64 arrays of the same values (what np.linspace, a loss history made into an
array or a column of a table gives). Both sides send through one kovrel Socket to
the stand-in engine in its own process (quiet; it parses every message and answers it).

  ours      chart.update(): packs every series into the payload, sends, clears.
  Python    what a user writes with the message library: a Kobj message with the chart's
            settings, payload.metrics.add() per series, extend() of each point list,
            label, tags and colour set, then the same Socket's send().
  floor     Socket.send() of the message already packed: serialising it, the loopback send
            and the engine's answer, what any sender of the update pays.

Rounds interleave the sides (their order reversed every round and turning every second round);
a side updates each chart once a round. Each time is the median over rounds; each ratio is the
median of the per-round ratios, printed with their 95% interval and spread (the lowest and the
highest). Rounds go on from 9 until the median of the whole update has settled (its 95% interval
within 5% of it either way), 31 at most. The headline is the whole update with its send,
nothing subtracted; a second line gives the packing alone, the round's floor taken from both
sides.

Goal: the whole update at least 2 times faster than plain Python, for each kind of input: "met"
when the whole 95% interval meets it, "unsettled" when the rounds ran out with the interval
across it, "not met" otherwise.

    python bench/bench_chart_update.py
"""

import random
import statistics
import time

import numpy as np

from engine_process import engine_process
from rounds import described, interleaved_until_settled, ratios, verdict

from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.render.chart import Chart
from kovrel.socket import Socket

CHARTS, SERIES, POINTS = 3, 8, 50_000
LEAST_ROUNDS, MOST_ROUNDS = 9, 31
GOAL = 2.0


class Recorder:
    """A connection that keeps the bytes of the last message it is given and sends nothing."""

    def __init__(self):
        self.last = b""

    def send(self, message):
        self.last = message.SerializeToString()
        return type(message)(id=message.id, name=message.name)


# The kinds of input, each made from the Python lists of one axis.
INPUTS = {"Python lists": lambda values: values, "NumPy arrays": np.array}


def chart_values(seed, kind="Python lists"):
    """The point lists of each series of one chart, as `kind` gives them: [[x, y, z] per series]."""
    rng = random.Random(seed)
    return [[INPUTS[kind]([rng.uniform(-1e3, 1e3) for _ in range(POINTS)]) for _ in range(3)]
            for _ in range(SERIES)]


def make_chart(socket, seed, values):
    chart = Chart(socket, f"bench {seed}", [0.0, 1.0], [0.0, 1.0], "Line")
    for i, points in enumerate(values):
        chart.metric(*points, label=f"series {i}", attributes=["points", "linked"]).set_color(0.1 * i, 0.5, 1.0)
    return chart


def plain_update(socket, chart, series_list):
    """The message built and sent with the message library, as a user writes it."""
    message = KobjMessage(id=chart.copy.id, type=chart.type, name=chart.get_name())
    payload = message.chart
    payload.title = chart.title
    payload.visual_type = chart.type
    payload.domain.min, payload.domain.max = chart.domain
    payload.range.min, payload.range.max = chart.range
    for series in series_list:
        packed = payload.metrics.add()
        packed.points_x.extend(series.points_X)
        packed.points_y.extend(series.points_Y)
        packed.points_z.extend(series.points_Z)
        packed.attributes.extend(series.attributes)
        packed.label = series.label
        packed.color.vector.x, packed.color.vector.y, packed.color.vector.z = series.r, series.g, series.b
        packed.color.random_color = False
    socket.send(message)


def mark_changed(series_list):
    for series in series_list:
        series._needs_update = True


def packed_message(chart, seed, values):
    """The Kobj message that both sides send for `chart`, made of `values`: checked to be the
    same from each side on a chart of the same values that sends nothing."""
    recorder = Recorder()
    twin = make_chart(recorder, seed, values)
    series_list = list(twin.metrics.values())
    plain_update(recorder, twin, series_list)
    sent_by_python = recorder.last
    mark_changed(series_list)
    twin.update()
    assert recorder.last == sent_by_python, "the two sides send different messages"
    message = KobjMessage.FromString(sent_by_python)
    message.id, message.name = chart.copy.id, chart.get_name()
    return message


def timed(call, *args):
    start = time.perf_counter()
    call(*args)
    return time.perf_counter() - start


def measure(socket, kind="Python lists"):
    """Runs the sides against the engine behind `socket` with points given as `kind` and prints
    what they took."""
    values = [chart_values(seed, kind) for seed in range(CHARTS)]
    charts = [make_chart(socket, seed, points) for seed, points in enumerate(values)]
    packed = [packed_message(chart, seed, values[seed]) for seed, chart in enumerate(charts)]
    series_lists = [list(chart.metrics.values()) for chart in charts]

    def ours():
        elapsed = 0.0
        for chart, series_list in zip(charts, series_lists):
            mark_changed(series_list)
            elapsed += timed(chart.update)
        return elapsed

    def python():
        return sum(timed(plain_update, socket, chart, series_list)
                   for chart, series_list in zip(charts, series_lists))

    def floor():
        return sum(timed(socket.send, message) for message in packed)

    times = interleaved_until_settled({"ours": ours, "python": python, "floor": floor}, "python", "ours",
                                      LEAST_ROUNDS, MOST_ROUNDS)
    packing = {side: [t - f for t, f in zip(times[side], times["floor"])] for side in ("ours", "python")}
    each = {side: statistics.median(t) / CHARTS * 1e3 for side, t in times.items()}
    print(f"Chart.update, {CHARTS} charts in rotation, each {SERIES} series x {POINTS:,} points "
          f"(x, y, z as {kind}), sent to the stand-in engine over loopback; times per chart")
    print(f"  ours     {each['ours']:9.2f} ms   chart.update()")
    print(f"  python   {each['python']:9.2f} ms   add() + extend() + send()")
    print(f"  floor    {each['floor']:9.2f} ms   send() of the packed message: serialising, sending, the answer")
    print(f"  update   faster than plain Python, the whole update with its send: "
          f"{described(times['python'], times['ours'])}")
    print(f"  packing  faster than plain Python, the floor taken from each side: "
          f"{described(packing['python'], packing['ours'])}")
    print(f"goal: the whole update with its send at least {GOAL:g}x faster than plain Python, {kind}: "
          f"{verdict(ratios(times['python'], times['ours']), at_least=GOAL)}")


def main():
    with engine_process() as port:
        with Socket(port) as socket:
            for kind in INPUTS:
                measure(socket, kind)


if __name__ == "__main__":
    main()
