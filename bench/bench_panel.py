"""Panel setters in C++ against the same setters written in plain Python, and small panel
updates per second to the stand-in engine.

Inputs: one Panel; set_width(0.5) (store, compare with 0.0, write the wrapper, return the
panel) and set_background_color((0.1, 0.2, 0.3)) (type test, store, write a triple), each
the best of 7 batches of 100,000 calls; the alternative is a plain Python subclass of the
same base with the same bodies, measured in this one run. Updates: set_width(...).update()
in a loop for about a second through kovrel.socket.Socket to the stand-in engine in its own
process; every update waits for the engine's answer.

    python bench/bench_panel.py
"""
import time
import timeit

from engine_process import engine_process
from kovrel.render.kobj import Kobj, chained
from kovrel.render.panel import Panel
from kovrel.socket import Socket

CALLS = 100_000


class PythonPanel(Kobj):
    """The alternative: the same two setters as plain Python methods."""

    @chained
    def set_width(self, width):
        self.width = width
        self.proto.panel.width.value = 0.0 if width < 0.0 else width

    @chained
    def set_background_color(self, rgb=None):
        if rgb is not None and type(rgb) is not tuple:
            raise TypeError(f"Argument 'rgb' has incorrect type (expected tuple, got {type(rgb).__name__})")
        if rgb is None:
            return
        self.bg_color = rgb
        colour = self.proto.panel.bg_color
        colour.x = rgb[0]
        colour.y = rgb[1]
        colour.z = rgb[2]


def per_call(statement):
    return min(timeit.repeat(statement, number=CALLS, repeat=7)) / CALLS


def main():
    ours = Panel(None, "main", 0.5, 0.5, 0.0, 0.0, "2d", 0)
    plain = PythonPanel(None, "Panel")
    rgb = (0.1, 0.2, 0.3)
    for name, call_ours, call_plain in [
        ("set_width(0.5)", lambda: ours.set_width(0.5), lambda: plain.set_width(0.5)),
        ("set_background_color(rgb)", lambda: ours.set_background_color(rgb),
         lambda: plain.set_background_color(rgb)),
    ]:
        t_ours, t_plain = per_call(call_ours), per_call(call_plain)
        print(f"{name}: C++ {t_ours * 1e9:.0f} ns, plain Python {t_plain * 1e9:.0f} ns; "
              f"ratio {t_plain / t_ours:.2f}x")

    with engine_process() as port:
        panel = Panel(Socket(port), "main", 0.5, 0.5, 0.0, 0.0, "2d", 0).update()
        count, start = 0, time.perf_counter()
        while time.perf_counter() - start < 1.0:
            panel.set_width(count % 100 / 100).update()
            count += 1
        elapsed = time.perf_counter() - start
        print(f"small panel updates: {count / elapsed:,.0f} per second ({elapsed / count * 1e6:.0f} us each)")


if __name__ == "__main__":
    main()
