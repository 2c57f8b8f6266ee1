"""Chart.update against the same message built and sent in plain Python.

Inputs: one chart holding 10 series of 100,000 points each (x, y and z: Python lists of
floats, 100,000 each; a label, two tags and a colour), every series marked changed
before each call. Both sides send through the same connection, which serialises the
message as a real one does before it writes to the network, and sends nothing.

  ours      chart.update(): packs every series into the payload, sends, clears.
  Python    what a user writes with the message library: a Kobj message with the chart's
            settings, payload.metrics.add() per series, extend() of each point list,
            label, tags and colour set, then the same connection's send().
  floor     serialising the message already packed: what any sender pays.

Rounds alternate the two sides (which goes first changes each round); each figure is
the median over rounds of the per-round ratio. Packing time is a side's time minus the
round's floor.

Goal: packing at least 2 times faster than plain Python.

    python bench/bench_chart_update.py
"""

import random
import statistics
import time

from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.render.chart import Chart

SERIES, POINTS, ROUNDS = 10, 100_000, 9
GOAL = 2.0


class SerialisingSocket:
    """A connection that serialises what it is given, as a real one does, and sends nothing."""

    def __init__(self):
        self.last = b""

    def send(self, message):
        self.last = message.SerializeToString()
        return type(message)(id=message.id, name=message.name)


def make_chart(socket):
    chart = Chart(socket, "bench", [0.0, 1.0], [0.0, 1.0], "Line")
    rng = random.Random(7)
    for i in range(SERIES):
        values = [[rng.uniform(-1e3, 1e3) for _ in range(POINTS)] for _ in range(3)]
        chart.metric(*values, label=f"series {i}", attributes=["points", "linked"]).set_color(0.1 * i, 0.5, 1.0)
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


def timed(call, *args):
    start = time.perf_counter()
    call(*args)
    return time.perf_counter() - start


def main():
    socket = SerialisingSocket()
    chart = make_chart(socket)
    series_list = list(chart.metrics.values())

    def ours():
        for series in series_list:
            series._needs_update = True
        return timed(chart.update)

    def python():
        return timed(plain_update, socket, chart, series_list)

    python()
    sent_by_python = socket.last
    ours()
    assert socket.last == sent_by_python, "the two sides send different messages"
    packed = KobjMessage.FromString(sent_by_python)

    rounds = []
    for i in range(ROUNDS):
        order = [("ours", ours), ("python", python)]
        if i % 2:
            order.reverse()
        times = {name: run() for name, run in order}
        times["floor"] = timed(packed.SerializeToString)
        rounds.append(times)

    def median(values):
        return statistics.median(values)

    update_ratio = median([r["python"] / r["ours"] for r in rounds])
    packing_ratio = median([(r["python"] - r["floor"]) / (r["ours"] - r["floor"]) for r in rounds])
    print(f"Chart.update, {SERIES} series x {POINTS:,} points (x, y, z lists of floats), {ROUNDS} rounds")
    print(f"  ours     {median([r['ours'] for r in rounds]) * 1e3:9.2f} ms   chart.update()")
    print(f"  python   {median([r['python'] for r in rounds]) * 1e3:9.2f} ms   add() + extend() + send()")
    print(f"  floor    {median([r['floor'] for r in rounds]) * 1e3:9.2f} ms   serialising the packed message")
    print(f"  update   {update_ratio:9.1f}x  faster than plain Python")
    print(f"  packing  {packing_ratio:9.1f}x  faster than plain Python (each side less the floor)")
    verdict = "met" if packing_ratio >= GOAL else "not met"
    print(f"goal: packing at least {GOAL:g}x faster than plain Python: {verdict}")


if __name__ == "__main__":
    main()
