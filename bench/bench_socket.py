"""Sending one 64 MiB tensor message to the stand-in engine over loopback.

Inputs: a Kobj whose numpy.np_array holds one 64 MiB byte string (random), sent through
kovrel.socket.Socket to the stand-in engine running in its own process, which parses every
frame and answers it; a send ends with the answer. Each figure is the best of 7 sends.
Measured in this one run against the named alternative: the same Socket with header and
payload joined into one buffer before sendall (one more 64 MiB copy per send).

Both are measured twice: with glibc's default allocator settings, then after
kovrel.socket.keep_large_buffers() (process-wide, opt-in), because with the defaults every
64 MiB buffer that protobuf makes is fresh memory that the kernel has to map and zero.
Goal: at least 1 GB/s.

    python bench/bench_socket.py
"""
import os
import time

from engine_process import engine_process
from kovrel.proto.envelope_schema import Kobj
from kovrel.socket import FRAME_HEADER, Socket, keep_large_buffers

SIZE = 64 << 20
SENDS = 7


class JoiningSocket(Socket):
    """The alternative: one buffer of header and payload, then sendall."""

    def _send_frame(self, payload):
        self._connection.sendall(FRAME_HEADER.pack(len(payload)) + payload)


def best_seconds(connection, message):
    best = float("inf")
    for _ in range(SENDS):
        start = time.perf_counter()
        connection.send(message)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    message = Kobj(type="Numpy", name="tensor")
    message.numpy.np_array.append(os.urandom(SIZE))
    size = message.ByteSize()
    with engine_process() as port:
        ours, joined = Socket(port), JoiningSocket(port)
        for setting in ("default allocator", "keep_large_buffers()"):
            if setting != "default allocator":
                keep_large_buffers()
            t_ours, t_joined = best_seconds(ours, message), best_seconds(joined, message)
            print(f"64 MiB tensor, {setting}: Socket {size / t_ours / 1e9:.2f} GB/s ({t_ours * 1e3:.0f} ms), "
                  f"joined buffer {size / t_joined / 1e9:.2f} GB/s; ratio {t_joined / t_ours:.2f}x")


if __name__ == "__main__":
    main()
