"""Chart.update against the same message built and sent in plain Python.

Inputs: 3 charts in rotation, each holding 8 series of 50,000 points (x, y and z: Python lists
of floats, 50,000 each; a label, two tags and a colour; each chart its own random values),
every series marked changed before each call. Both sides send through the same connection,
which serialises the message as a real one does before it writes to the network, and sends
nothing.

  ours      chart.update(): packs every series into the payload, sends, clears.
  Python    what a user writes with the message library: a Kobj message with the chart's
            settings, payload.metrics.add() per series, extend() of each point list,
            label, tags and colour set, then the same connection's send().
  floor     serialising the message already packed: what any sender pays, reported beside.

Rounds interleave the sides (9 rounds, their order reversed every round); a side updates
each chart once a round. Each figure is the median over rounds; the ratio is the median of
the per-round ratios of the whole update, nothing subtracted. A second line gives the same
ratio with the round's floor taken from both sides (the packing alone).

Goal: the whole update at least 2 times faster than plain Python.

    python bench/bench_chart_update.py
"""

import random
import statistics
import time

from rounds import interleaved, median_ratio, verdict

from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.render.chart import Chart

CHARTS, SERIES, POINTS, ROUNDS = 3, 8, 50_000, 9
GOAL = 2.0


class SerialisingSocket:
    """A connection that serialises what it is given, as a real one does, and sends nothing."""

    def __init__(self):
        self.last = b""

    def send(self, message):
        self.last = message.SerializeToString()
        return type(message)(id=message.id, name=message.name)


def make_chart(socket, seed):
    chart = Chart(socket, f"bench {seed}", [0.0, 1.0], [0.0, 1.0], "Line")
    rng = random.Random(seed)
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
    charts = [make_chart(socket, seed) for seed in range(CHARTS)]
    series_lists = [list(chart.metrics.values()) for chart in charts]
    packed = []
    for chart, series_list in zip(charts, series_lists):
        plain_update(socket, chart, series_list)
        sent_by_python = socket.last
        for series in series_list:
            series._needs_update = True
        chart.update()
        assert socket.last == sent_by_python, "the two sides send different messages"
        packed.append(KobjMessage.FromString(sent_by_python))

    def ours():
        elapsed = 0.0
        for chart, series_list in zip(charts, series_lists):
            for series in series_list:
                series._needs_update = True
            elapsed += timed(chart.update)
        return elapsed

    def python():
        return sum(timed(plain_update, socket, chart, series_list)
                   for chart, series_list in zip(charts, series_lists))

    def floor():
        return sum(timed(message.SerializeToString) for message in packed)

    times = interleaved({"ours": ours, "python": python, "floor": floor}, ROUNDS)
    update_ratio = median_ratio(times["python"], times["ours"])
    packing_ratio = statistics.median((p - f) / (o - f) for o, p, f in zip(times["ours"], times["python"],
                                                                           times["floor"]))
    each = {side: statistics.median(t) / CHARTS * 1e3 for side, t in times.items()}
    print(f"Chart.update, {CHARTS} charts in rotation, each {SERIES} series x {POINTS:,} points "
          f"(x, y, z lists of floats), {ROUNDS} rounds; times per chart")
    print(f"  ours     {each['ours']:9.2f} ms   chart.update()")
    print(f"  python   {each['python']:9.2f} ms   add() + extend() + send()")
    print(f"  floor    {each['floor']:9.2f} ms   serialising the packed message")
    print(f"  update   {update_ratio:9.1f}x  faster than plain Python, the whole update")
    print(f"  packing  {packing_ratio:9.1f}x  faster than plain Python with the floor taken from each side")
    print(f"goal: the whole update at least {GOAL:g}x faster than plain Python: {verdict(update_ratio >= GOAL)}")


if __name__ == "__main__":
    main()
