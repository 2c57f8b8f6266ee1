"""A tour of kovrel against the stand-in engine.

    pip install ".[torch,onnx,tsne,analytics]"   # the groups it needs
    python examples/tour.py [OUT_DIR]        # `make demo` runs it

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").

Starts the stand-in engine in a process of its own (it prints one line per
message it receives), then walks through the package: envelopes, panels,
tensors on a grid with a snapshot, meshes and point clouds, saving and loading,
charts, the inference cockpit, an ONNX model with its internals exposed,
explanations, and what usage analytics would report. Files land in OUT_DIR
(default: build/tour). Every part is imported before the engine starts, so a
part whose libraries are missing stops the tour, naming the groups it needs,
before anything is sent.
"""
import importlib
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_engine():
    """The stand-in engine on a free loopback port; $KOVREL_ENGINE points the package at it."""
    port = free_port()
    engine = subprocess.Popen([sys.executable, os.path.join(ROOT, "standin", "engine.py"), "--port", str(port)])
    os.environ["KOVREL_ENGINE"] = f"127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return engine
        except OSError:
            if engine.poll() is not None:
                raise SystemExit("the stand-in engine did not start")
            time.sleep(0.05)
    engine.kill()
    raise SystemExit("the stand-in engine did not answer")


# The tour's parts (the charts are optional); each checks the libraries it needs as it loads.
PARTS = ["tour_panels", "tour_tensors", "tour_assets", "tour_cockpit", "tour_onnx", "tour_explain", "analytics_usage"]


def import_parts():
    """Imports every part before the engine starts: a part that misses a library stops the
    tour here, naming the groups it needs and those of the whole tour."""
    try:
        for part in PARTS:
            importlib.import_module(part)
    except SystemExit as stop:
        sys.exit(f'{stop}\nThe whole tour needs the groups "torch", "onnx", "tsne" and "analytics": '
                 'pip install "kovrel[torch,onnx,tsne,analytics]"')


def section(title):
    print(f"\n== {title}", flush=True)


def envelopes():
    """A few envelopes built by hand, and what they weigh on the wire."""
    from kovrel.proto.envelope_schema import Kobj

    panel = Kobj(type="Panel")
    panel.panel.name = "main"
    panel.panel.width.value = 0.5
    purge = Kobj(type="Purge")
    purge.purge.clear = True
    tensor = Kobj(type="Numpy")
    tensor.numpy.np_array.append(bytes(1024))
    for message in (panel, purge, tensor):
        print(f"{message.type} envelope: {len(message.SerializeToString())} bytes")


def main(out_dir):
    from output_folder import output_folder

    import_parts()
    output_folder(out_dir)
    engine = start_engine()
    try:
        import kovrel

        section("envelopes")
        envelopes()

        section("panels")
        import tour_panels

        tour_panels.main()

        with kovrel.Context() as ctx:
            section("tensors on a grid, and a snapshot")
            import tour_tensors

            print("snapshot written to", tour_tensors.tensors_on_a_grid(ctx.nsocket, out_dir))

            section("meshes, point clouds, save and load")
            import tour_assets

            for name in tour_assets.save_and_reload(ctx, out_dir):
                print("loaded", name)

            try:
                import tour_charts
            except ImportError:
                tour_charts = None
            if tour_charts:
                section("charts")
                tour_charts.run(ctx)

            section("the inference cockpit")
            import tour_cockpit

            tour_cockpit.run(ctx, out_dir)

            section("an ONNX model with its internals exposed")
            import tour_onnx

            for name, shape in tour_onnx.run(ctx, out_dir).items():
                print(f"{name}: {shape}")

            section("explanations")
            import tour_explain

            print("LIME explanation:", tour_explain.run(out_dir))
            print("t-SNE plot:", tour_explain.tsne_plot(out_dir))

            section("usage analytics (offline)")
            import analytics_usage

            analytics_usage.main()

            section("closing the engine window")
            tour_assets.close_window(ctx)
        time.sleep(0.2)  # let the engine print its last lines
        print(f"\nThe tour's files are in {os.path.abspath(out_dir)}")
    finally:
        engine.terminate()
        engine.wait(timeout=10)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "tour"))
