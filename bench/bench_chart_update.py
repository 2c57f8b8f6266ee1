"""Chart.update against the same packing written in plain Python with the protobuf API.

Inputs: one chart holding 10 series of 100,000 points each (x, y and z: Python lists of floats,
100,000 each; a label, two tags and a colour), all marked changed before every call. Two views,
both measured in this one run, each figure the best of several calls:

  packing   update() with the base's send replaced by nothing, against a Python function that
            packs the same series the fastest plain way (payload.metrics.add() and extend()).
  update    update() through the stand-in base to a connection that only serialises the message,
            against the Python packing followed by the same base update.

Goal: packing at least 2 times faster than plain Python (aim: over 10 times).

    python bench/bench_chart_update.py
"""

import random
import timeit

from kovrel.render.chart import Chart
from kovrel.render.kobj import Kobj

SERIES, POINTS = 10, 100_000


class SerialisingSocket:
    """A connection that serialises what it is given, as a real one does, and sends nothing."""

    def send(self, message):
        message.SerializeToString()
        return type(message)()


class NoSend(Kobj):
    def update(self, debug=False):
        return self


class PackingOnly(Chart, NoSend):
    """Chart.update whose call of the base's update reaches NoSend: the packing alone."""


def python_packing(chart):
    """Chart.update's packing in plain Python: every series into a new element of the payload."""
    payload = chart.proto.chart
    for series in chart.metrics.values():
        packed = payload.metrics.add()
        packed.points_x.extend(series.points_X)
        packed.points_y.extend(series.points_Y)
        packed.points_z.extend(series.points_Z)
        packed.attributes.extend(series.attributes)
        packed.label = series.label
        if series.has_color is True:
            packed.color.vector.x, packed.color.vector.y, packed.color.vector.z = series.r, series.g, series.b
            packed.color.random_color = False
        else:
            packed.color.random_color = True
        series._needs_update = False


def fill(chart):
    rng = random.Random(7)
    for i in range(SERIES):
        values = [[rng.uniform(-1e3, 1e3) for _ in range(POINTS)] for _ in range(3)]
        chart.metric(*values, label=f"series {i}", attributes=["points", "linked"]).set_color(0.1 * i, 0.5, 1.0)


def changed(chart):
    chart.proto.chart.ClearField("metrics")
    for series in chart.metrics.values():
        series._needs_update = True


def best(call, chart, repeat=7):
    def one():
        changed(chart)
        return timeit.timeit(call, number=1)

    return min(one() for _ in range(repeat))


def main():
    ours = PackingOnly(None)
    fill(ours)
    theirs = Chart(SerialisingSocket(), metrics=list(ours.metrics.values()))

    ours.update()
    packed_by_us = ours.proto.chart.SerializeToString()
    changed(ours)
    python_packing(ours)
    assert ours.proto.chart.SerializeToString() == packed_by_us, "the two packings differ"

    print(f"{SERIES} series x {POINTS:,} points (x, y, z lists of floats)")
    print(f"{'view':<10} {'ours (ms)':>10} {'Python (ms)':>12} {'ratio':>8}")
    rows = [
        ("packing", best(ours.update, ours), best(lambda: python_packing(ours), ours)),
        ("update", best(theirs.update, theirs),
         best(lambda: (python_packing(theirs), Kobj.update(theirs)), theirs)),
    ]
    for view, fast, slow in rows:
        note = ""
        if view == "packing":
            note = "  ok" if slow / fast >= 2 else "  MISSED (>= 2x)"
        print(f"{view:<10} {fast * 1e3:>10.2f} {slow * 1e3:>12.2f} {slow / fast:>7.1f}x{note}")


if __name__ == "__main__":
    main()
