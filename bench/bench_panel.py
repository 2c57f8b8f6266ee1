"""A chain of four Panel setters in C++ against the same chain in idiomatic plain Python on
protoc's classes, and small panel updates per second to the stand-in engine.

Chain: set_width(w).set_height(0.5).set_background_color((0.1, 0.2, 0.3)).set_border_alpha(0.5).
The alternative is a plain Python class whose setters store the attribute, write
self.proto.panel.<field>.value (clamped as Panel clamps) and return self, on protoc's own
Kobj message. The two sides alternate round by round (ROUNDS rounds of CALLS chains each);
the ratio is the median of the per-round ratios, C++ time over plain-Python time.
Goal: ratio at most 1.0 (ideally 0.8).

Updates: set_width(...).update() in a loop for about a second through kovrel.socket.Socket
to the stand-in engine in its own process; every update waits for the engine's answer.

    python bench/bench_panel.py
"""
import statistics
import time

from engine_process import engine_process
from protoc_reference import reference_kobj

from kovrel.render.panel import Panel
from kovrel.socket import Socket

ROUNDS, CALLS = 9, 50_000
GOAL = 1.0


def plain_panel_class(Kobj):
    class PlainPanel:
        def __init__(self):
            self.proto = Kobj()

        def set_width(self, width):
            self.width = width
            self.proto.panel.width.value = 0.0 if width < 0.0 else width
            return self

        def set_height(self, height):
            self.height = height
            self.proto.panel.height.value = 0.0 if height < 0.0 else height
            return self

        def set_background_color(self, rgb=None):
            if rgb is not None and type(rgb) is not tuple:
                raise TypeError(f"Argument 'rgb' has incorrect type (expected tuple, got {type(rgb).__name__})")
            if rgb is None:
                return self
            self.bg_color = rgb
            colour = self.proto.panel.bg_color
            colour.x, colour.y, colour.z = rgb[0], rgb[1], rgb[2]
            return self

        def set_border_alpha(self, alpha=1.0):
            alpha = 0.0 if 0.0 > alpha else alpha
            alpha = 1.0 if 1.0 < alpha else alpha
            self.border_alpha = alpha
            self.proto.panel.border_alpha.value = alpha
            return self

    return PlainPanel


def timed_chains(panel):
    rgb = (0.1, 0.2, 0.3)
    start = time.perf_counter()
    for i in range(CALLS):
        panel.set_width(i * 1e-6).set_height(0.5).set_background_color(rgb).set_border_alpha(0.5)
    return time.perf_counter() - start


def main():
    ours = Panel(None, "main", 0.5, 0.5, 0.0, 0.0, "2d", 0)
    plain = plain_panel_class(reference_kobj())()
    ratios, t_ours, t_plain = [], [], []
    timed_chains(ours), timed_chains(plain)  # warm up
    for _ in range(ROUNDS):
        a, b = timed_chains(ours), timed_chains(plain)
        t_ours.append(a)
        t_plain.append(b)
        ratios.append(a / b)
    ratio = statistics.median(ratios)
    print(f"four-setter chain: C++ {statistics.median(t_ours) / CALLS * 1e9:.0f} ns, "
          f"plain Python on protoc's classes {statistics.median(t_plain) / CALLS * 1e9:.0f} ns; "
          f"ratio {ratio:.2f} (median of {ROUNDS} rounds)")
    print(f"goal: ratio at most {GOAL:.1f}: {'met' if ratio <= GOAL else 'not met'}")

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
