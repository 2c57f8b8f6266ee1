"""Panel in C++ against the same class in idiomatic plain Python on protoc's classes: updates of
existing panels sent to the stand-in engine first, then a new panel per update, the four-setter
chain over several panels, and construction.

The alternative is a plain Python class written as a user would: a subclass of a plain base
that, like the scene-object base, makes the Kobj message and keeps kind, id and unique name;
its constructor calls the base's, then its setters as Panel's does; each
setter stores the attribute, writes self.proto.panel.<field> (clamped as Panel clamps) and
returns self; update() stamps the message, serialises it, sendall()s the 8-byte length and
the bytes, reads the engine's answer (recv with MSG_WAITALL, parsed) and clears the panel
payload, as the scene-object base clears what it sent: the hand-written protobuf loop.

  update     panel.set_width(w).update() on 8 panels made and sent beforehand, in rotation, with
             a new width each time, to the stand-in engine in its own process (which parses
             every frame and answers it); each side on a connection of its own with the same
             socket options (TCP_NODELAY, 4 MiB buffers); 2,000 updates a round, everything a
             user writes inside the timing on both sides; both sides send the same messages
             (their ids and names apart)
  floor      for update: one such frame, serialised beforehand, sendall() over loopback to a
             sink that reads it and answers one byte: what loopback alone costs
  new panel  Panel(socket, name, 0.5, 1.0, 0.0, 0.0, "2d", 0).set_width(0.5).update(): a new
             panel each time, names in rotation, to the engine as above; 2,000 a round
  chain      set_width(w).set_height(0.5).set_background_color((0.1, 0.2, 0.3)).set_border_alpha(0.5)
             on panels in rotation: 8 panels, and 1,000 panels; 50,000 chains a round
  construct  Panel(None, name, 0.5, 0.5, 0.0, 0.0, "2d", 0), names in rotation, 20,000 a round

Sides interleaved round by round (their order reversed every round, and turning every second
round with the floor); each ratio is the median of the per-round ratios, C++ time over
plain-Python time (below 1: C++ is faster), printed with its 95% interval and spread. Each case
runs from 9 rounds until that median has settled (its 95% interval within 5% of it either way),
21 at most.
Goal: at most 1.0x plain Python, for every case: "met" when the whole 95% interval meets it,
"unsettled" when the rounds ran out with the interval across it, "not met" otherwise.

    python bench/bench_panel.py
"""
import itertools
import os
import socket
import statistics
import struct
import time

from engine_process import engine_process, plain_connection, sink_process
from protoc_reference import reference_kobj
from rounds import described, interleaved_until_settled, ratios, rotation, verdict

from kovrel.render.panel import Panel
from kovrel.socket import Socket

LEAST_ROUNDS, MOST_ROUNDS = 9, 21
CHAINS, CONSTRUCTIONS, UPDATES = 50_000, 20_000, 2_000
GOAL = 1.0
NAMES = ["main", "left", "right", "bottom", "inset", "legend", "overview", "detail"]
FRAME = struct.Struct("!Q")


def plain_panel_class(Kobj):
    # ids apart from kovrel's, so that the engine never takes one side's panel for the other's
    object_ids = itertools.count(900_000)

    class PlainKobj:
        """The scene-object base as a user's class hierarchy has it: message, kind, connection, names."""

        def __init__(self, nsocket, kind):
            self.proto = Kobj()
            self.type = kind
            self._nsocket = nsocket
            self._object_id = next(object_ids)
            self._unique_name = f"{kind}-{self._object_id:06d}-{os.urandom(6).hex()}"

        @classmethod
        def get_type(cls):
            return getattr(cls, "_kind", cls.__name__)

    class PlainPanel(PlainKobj):
        _kind = "Panel"

        def __init__(self, nsocket, name, width, height, screen_x, screen_y, navigation, depth_priority,
                     is_dynamic=True, has_border=True, light=1.0):
            super().__init__(nsocket, type(self).get_type())
            self.set_panel_name(name).set_width(width).set_height(height)
            self.set_screen_X(screen_x).set_screen_Y(screen_y).set_navigation_mode(navigation)
            self.set_depth_order(depth_priority).dynamic(is_dynamic)
            if has_border:
                self.border(1.0)
            self.content_brightness(light).set_camera((0, 0, 10))

        def set_panel_name(self, name):
            self.name = name
            self.proto.panel.name = name
            return self

        def set_width(self, width):
            self.width = width
            self.proto.panel.width.value = 0.0 if width < 0.0 else width
            return self

        def set_height(self, height):
            self.height = height
            self.proto.panel.height.value = 0.0 if height < 0.0 else height
            return self

        def set_screen_X(self, screen_x=0.0):
            self.screen_X = screen_x
            self.proto.panel.screen_x.value = screen_x
            return self

        def set_screen_Y(self, screen_y=0.0):
            self.screen_Y = screen_y
            self.proto.panel.screen_y.value = screen_y
            return self

        def set_navigation_mode(self, mode=None):
            if mode is not None:
                self.navigation_mode = mode
                self.proto.panel.navigation.value = mode
            return self

        def set_depth_order(self, priority=0):
            self.depth_priority = priority
            self.proto.panel.depth_priority.value = priority
            return self

        def dynamic(self, is_dynamic=True):
            self.proto.panel.dynamic.value = is_dynamic
            return self

        def border(self, pixels=1.0):
            if pixels is not None:
                self.border_thickness = pixels
                self.proto.panel.border_thickness.value = pixels
            return self

        def content_brightness(self, intensity=1.0):
            self.proto.panel.light_intensity.value = intensity
            return self

        def set_camera(self, position=None, aim=None):
            if position is not None:
                camera = self.proto.panel.camera.position
                camera.x, camera.y, camera.z = position
            if aim is not None:
                camera = self.proto.panel.camera.aim
                camera.x, camera.y, camera.z = aim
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

        def update(self):
            message = self.proto
            message.id = self._object_id
            message.type = self.type
            message.name = self._unique_name
            data = message.SerializeToString()
            connection = self._nsocket
            connection.sendall(FRAME.pack(len(data)) + data)
            (size,) = FRAME.unpack(connection.recv(8, socket.MSG_WAITALL))
            answer = Kobj()
            answer.ParseFromString(connection.recv(size, socket.MSG_WAITALL))
            message.panel.Clear()  # what was sent; the panel stays the message's payload
            return self

    return PlainPanel


def chains(panels):
    rgb = (0.1, 0.2, 0.3)
    start = time.perf_counter()
    for i, panel in enumerate(panels):
        panel.set_width(i * 1e-6).set_height(0.5).set_background_color(rgb).set_border_alpha(0.5)
    return time.perf_counter() - start


def constructions(cls, names):
    start = time.perf_counter()
    for name in names:
        cls(None, name, 0.5, 0.5, 0.0, 0.0, "2d", 0)
    return time.perf_counter() - start


def existing_updates(turns):
    """turns: (panel, width) pairs."""
    start = time.perf_counter()
    for panel, width in turns:
        panel.set_width(width).update()
    return time.perf_counter() - start


def new_panel_updates(cls, connection, names):
    start = time.perf_counter()
    for name in names:
        cls(connection, name, 0.5, 1.0, 0.0, 0.0, "2d", 0).set_width(0.5).update()
    return time.perf_counter() - start


def floor_sends(connection, frame, count):
    start = time.perf_counter()
    for _ in range(count):
        connection.sendall(frame)
        connection.recv(1)
    return time.perf_counter() - start


def rounds_of(sides):
    return interleaved_until_settled(sides, "C++", "plain", LEAST_ROUNDS, MOST_ROUNDS)


def report(label, times, count, unit="ns"):
    scale = 1e9 if unit == "ns" else 1e6
    each = {side: statistics.median(t) / count * scale for side, t in times.items()}
    extra = f", floor {each['floor']:.0f} {unit}" if "floor" in each else ""
    print(f"{label}: C++ {each['C++']:.0f} {unit}, plain Python {each['plain']:.0f} {unit}{extra}; "
          f"C++/plain {described(times['C++'], times['plain'])}; "
          f"goal <= {GOAL:.1f}x: {verdict(ratios(times['C++'], times['plain']), at_most=GOAL)}")


def updates(PlainPanel, engine, sink):
    """The lead: updates of existing panels, then a new panel per update, against the engine at
    port `engine`, with the floor measured against the sink at port `sink`."""
    ours, plain, floor = Socket(engine), plain_connection(engine), plain_connection(sink)
    try:
        made = {"C++": [Panel(ours, name, 0.5, 1.0, 0.0, 0.0, "2d", 0).update() for name in NAMES],
                "plain": [PlainPanel(plain, name, 0.5, 1.0, 0.0, 0.0, "2d", 0).update() for name in NAMES]}
        widths = [0.1 + 0.8 * i / UPDATES for i in range(UPDATES)]
        turns = {side: list(zip(rotation(panels, UPDATES), widths)) for side, panels in made.items()}
        sent = Panel(None, NAMES[0], 0.5, 1.0, 0.0, 0.0, "2d", 0)
        sent._clear_data()
        data = sent.set_width(widths[0]).copy.SerializeToString()
        frame = FRAME.pack(len(data)) + data
        existing_updates(turns["C++"][:100]), existing_updates(turns["plain"][:100])  # warm up
        times = rounds_of({"C++": lambda: existing_updates(turns["C++"]),
                           "plain": lambda: existing_updates(turns["plain"]),
                           "floor": lambda: floor_sends(floor, frame, UPDATES)})
        report(f"update of an existing panel, panel.set_width(w).update(), {len(NAMES)} panels in rotation, "
               f"to the engine ({len(data)}-byte message)", times, UPDATES, "us")

        names = rotation(NAMES, UPDATES)
        data = Panel(None, NAMES[0], 0.5, 1.0, 0.0, 0.0, "2d", 0).set_width(0.5).copy.SerializeToString()
        frame = FRAME.pack(len(data)) + data
        new_panel_updates(Panel, ours, names[:100]), new_panel_updates(PlainPanel, plain, names[:100])  # warm up
        times = rounds_of({"C++": lambda: new_panel_updates(Panel, ours, names),
                           "plain": lambda: new_panel_updates(PlainPanel, plain, names),
                           "floor": lambda: floor_sends(floor, frame, UPDATES)})
        report(f"  secondary: a new panel per update, construction included, "
               f"Panel(...).set_width(0.5).update() ({len(data)}-byte message)", times, UPDATES, "us")
    finally:
        ours.close(), plain.close(), floor.close()


def main():
    PlainPanel = plain_panel_class(reference_kobj())
    print(f"{LEAST_ROUNDS} to {MOST_ROUNDS} rounds, until settled; sides interleaved, their order reversed every "
          f"round; medians of per-round ratios")
    with engine_process() as engine, sink_process() as sink:
        updates(PlainPanel, engine, sink)

    for count in (len(NAMES), 1000):
        names = rotation(NAMES, count)
        ours = [Panel(None, name, 0.5, 0.5, 0.0, 0.0, "2d", 0) for name in names]
        plain = [PlainPanel(None, name, 0.5, 0.5, 0.0, 0.0, "2d", 0) for name in names]
        ours_turns, plain_turns = rotation(ours, CHAINS), rotation(plain, CHAINS)
        chains(ours_turns), chains(plain_turns)  # warm up
        times = rounds_of({"C++": lambda: chains(ours_turns), "plain": lambda: chains(plain_turns)})
        report(f"  secondary: four-setter chain, {count:,} panels in rotation", times, CHAINS)

    names = rotation(NAMES, CONSTRUCTIONS)
    times = rounds_of({"C++": lambda: constructions(Panel, names), "plain": lambda: constructions(PlainPanel, names)})
    report("  secondary: construction, Panel(None, name, 0.5, 0.5, 0.0, 0.0, \"2d\", 0)", times, CONSTRUCTIONS)


if __name__ == "__main__":
    main()
