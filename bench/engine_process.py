"""The stand-in engine in a process of its own, for the benchmarks: `with engine_process() as port: ...`."""
import contextlib
import os
import socket
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@contextlib.contextmanager
def engine_process():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    command = [sys.executable, os.path.join(ROOT, "standin", "engine.py"), "--port", str(port), "--quiet"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"the stand-in engine did not start: {line!r}")
        yield port
    finally:
        process.terminate()
        process.wait()
