"""Charts: a line chart of a training run that grows over a few updates, a 3D
surface, a pie chart and a legacy bar graph, each in a panel of its own on a
2 x 2 layout.

    make engine &                        # or any engine at $KOVREL_ENGINE
    python examples/tour_charts.py

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import math

import numpy as np

import kovrel
from kovrel.render.chart import Chart
from kovrel.render.legacygraph import LegacyGraph
from kovrel.render.spaceplot import SpacePlot
from kovrel.render.wedgeplot import WedgePlot

STEPS_PER_UPDATE, UPDATES = 5, 4


def quarter(ctx, name, column, row):
    """A panel filling one quarter of the screen, sent, to hold one chart."""
    return ctx.panel(name, width=0.5, height=0.5, screen_x=0.5 * column, screen_y=0.5 * row).update()


def training_curves(ctx, panel):
    """Loss and accuracy of a made-up training run, plotted as the steps come in:
    each update sends the chart with both series once."""
    chart = Chart(ctx.nsocket, "training", data_domain=[0, STEPS_PER_UPDATE * UPDATES], data_range=[0, 1])
    loss = chart.metric(label="loss", attributes=["points", "linked"]).set_color(0.9, 0.3, 0.2)
    accuracy = chart.metric(label="accuracy", attributes=["smooth"])  # the engine picks its colour
    chart.set_window(50).send_to(panel)
    step = 0
    for _ in range(UPDATES):
        steps = list(range(step, step + STEPS_PER_UPDATE))
        loss.append_values(x=steps, y=[math.exp(-s / 6) for s in steps])
        accuracy.append_values(x=steps, y=[1 - 0.9 * math.exp(-s / 4) for s in steps])
        chart.update()
        step += STEPS_PER_UPDATE
    return chart


def surface(ctx, panel):
    """z = sin(x) cos(y) over a 20 x 20 grid, drawn as a surface."""
    x, y = np.meshgrid(np.linspace(-3, 3, 20), np.linspace(-3, 3, 20))
    grid = np.stack([x, y, np.sin(x) * np.cos(y)], axis=-1)  # rows x columns x (x, y, z)
    return SpacePlot(ctx.nsocket, grid).as_surface(True).wireframe(False).send_to(panel).update()


def pie(ctx, panel):
    """Where a day of compute went."""
    hours = {"training": 14, "evaluation": 4, "data loading": 3}
    return WedgePlot(ctx.nsocket).pielabels(hours).pielabels({"idle": 3}).send_to(panel).update()


def bar_graph(ctx, panel):
    """Samples per class, as bars coloured by height, with the largest class labelled."""
    counts = [120, 340, 90, 410, 260, 180]
    largest = max(range(len(counts)), key=counts.__getitem__)
    return (
        LegacyGraph(ctx.nsocket, counts)
        .as_bar_graph()
        .color_floor()
        .color(0.2, 0.5, 0.9)
        .set_labels_with_indices({"largest": largest})
        .send_to(panel)
        .update()
    )


def run(ctx):
    """Shows the four charts on the engine context `ctx`; returns them by name."""
    return {
        "line": training_curves(ctx, quarter(ctx, "training", 0, 1)),
        "surface": surface(ctx, quarter(ctx, "surface", 1, 1)),
        "pie": pie(ctx, quarter(ctx, "compute", 0, 0)),
        "bars": bar_graph(ctx, quarter(ctx, "classes", 1, 0)),
    }


if __name__ == "__main__":
    with kovrel.Context() as context:
        for name, chart in run(context).items():
            print(name, chart.get_name())
