"""kovrel.socket.Socket against what a user would write: the same exchange over a plain socket.

Inputs: the stand-in engine in its own process (quiet; it parses every frame and answers
it), and two messages, each built inside the timing on every side:
  small   a Panel Kobj with a name, a width and a height (some 30 bytes), 2000 exchanges a round
  tensor  a Numpy Kobj whose np_array holds one 64 MiB byte string (random), 1 exchange a round
Sides, interleaved round by round (9 rounds, their order turning each round):
  Socket  kovrel.socket.Socket(port).send(message), which returns the parsed answer
  plain   socket.create_connection, then serialise, sendall(8-byte length + bytes),
          recv the answer's length and bytes (MSG_WAITALL) and parse it
  floor   the same frame's bytes, serialised beforehand, sendall over loopback to a sink
          that reads them and answers one byte: what loopback alone costs
Ratio: Socket time / plain time, the median of the per-round ratios (below 1: Socket is faster).
The tensor runs twice: with glibc's default allocator settings, then after the opt-in
kovrel.socket.keep_large_buffers() (process-wide), since with the defaults every 64 MiB
buffer that protobuf makes is fresh memory that the kernel has to map and zero.
Goals: small, Socket within 1.1x of plain; tensor, Socket at least 1 GB/s.

    python bench/bench_socket.py
"""
import os
import socket
import statistics
import struct
import time

from engine_process import engine_process, sink_process
from kovrel.proto.envelope_schema import Kobj
from kovrel.socket import BUFFER_SIZE, Socket, keep_large_buffers
from rounds import interleaved

ROUNDS = 9
SMALL_EXCHANGES = 2000
TENSOR_SIZE = 64 << 20
FRAME = struct.Struct("!Q")


def small_socket(connection):
    start = time.perf_counter()
    for _ in range(SMALL_EXCHANGES):
        message = Kobj(type="Panel", name="main")
        message.panel.width.value = 0.5
        message.panel.height.value = 1.0
        connection.send(message)
    return time.perf_counter() - start


def small_plain(connection):
    start = time.perf_counter()
    for _ in range(SMALL_EXCHANGES):
        message = Kobj(type="Panel", name="main")
        message.panel.width.value = 0.5
        message.panel.height.value = 1.0
        data = message.SerializeToString()
        connection.sendall(FRAME.pack(len(data)) + data)
        (size,) = FRAME.unpack(connection.recv(8, socket.MSG_WAITALL))
        answer = Kobj()
        answer.ParseFromString(connection.recv(size, socket.MSG_WAITALL))
    return time.perf_counter() - start


def small_floor(connection, frame):
    start = time.perf_counter()
    for _ in range(SMALL_EXCHANGES):
        connection.sendall(frame)
        connection.recv(1)
    return time.perf_counter() - start


def tensor_socket(connection, data):
    start = time.perf_counter()
    message = Kobj(type="Numpy", name="tensor")
    message.numpy.np_array.append(data)
    connection.send(message)
    return time.perf_counter() - start


def tensor_plain(connection, data):
    start = time.perf_counter()
    message = Kobj(type="Numpy", name="tensor")
    message.numpy.np_array.append(data)
    data = message.SerializeToString()
    connection.sendall(FRAME.pack(len(data)) + data)
    (size,) = FRAME.unpack(connection.recv(8, socket.MSG_WAITALL))
    answer = Kobj()
    answer.ParseFromString(connection.recv(size, socket.MSG_WAITALL))
    return time.perf_counter() - start


def tensor_floor(connection, frame):
    start = time.perf_counter()
    connection.sendall(frame)
    connection.recv(1)
    return time.perf_counter() - start


def median_ratio(ours, theirs):
    return statistics.median(a / b for a, b in zip(ours, theirs))


def verdict(met):
    return "met" if met else "not met"


def framed(message):
    data = message.SerializeToString()
    return FRAME.pack(len(data)) + data


def main():
    small = Kobj(type="Panel", name="main")
    small.panel.width.value = 0.5
    small.panel.height.value = 1.0
    tensor_bytes = os.urandom(TENSOR_SIZE)
    tensor = Kobj(type="Numpy", name="tensor")
    tensor.numpy.np_array.append(tensor_bytes)
    size = tensor.ByteSize()
    with engine_process() as engine, sink_process() as sink:
        ours = Socket(engine)
        plain = socket.create_connection(("127.0.0.1", engine))
        floor = socket.create_connection(("127.0.0.1", sink))
        floor.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        floor.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, BUFFER_SIZE)

        frame = framed(small)
        times = interleaved({"Socket": lambda: small_socket(ours), "plain": lambda: small_plain(plain),
                             "floor": lambda: small_floor(floor, frame)}, ROUNDS)
        ratio = median_ratio(times["Socket"], times["plain"])
        each = {name: statistics.median(t) / SMALL_EXCHANGES * 1e6 for name, t in times.items()}
        print(f"small message ({small.ByteSize()} bytes), {ROUNDS} rounds x {SMALL_EXCHANGES} exchanges: "
              f"Socket {each['Socket']:.1f} us, plain socket {each['plain']:.1f} us, "
              f"floor (sendall to a sink) {each['floor']:.1f} us per exchange; Socket/plain {ratio:.2f}x "
              f"(goal <= 1.10x: {verdict(ratio <= 1.10)})")

        frame = framed(tensor)
        for setting in ("default allocator", "keep_large_buffers()"):
            if setting != "default allocator":
                keep_large_buffers()
            times = interleaved({"Socket": lambda: tensor_socket(ours, tensor_bytes),
                                 "plain": lambda: tensor_plain(plain, tensor_bytes),
                                 "floor": lambda: tensor_floor(floor, frame)}, ROUNDS)
            ratio = median_ratio(times["Socket"], times["plain"])
            rate = {name: size / statistics.median(t) / 1e9 for name, t in times.items()}
            print(f"64 MiB tensor, {setting}, {ROUNDS} rounds: Socket {rate['Socket']:.2f} GB/s, "
                  f"plain socket {rate['plain']:.2f} GB/s, floor (sendall to a sink) {rate['floor']:.2f} GB/s; "
                  f"Socket/plain {ratio:.2f}x; goal Socket >= 1 GB/s: {verdict(rate['Socket'] >= 1.0)}")
        ours.close()
        plain.close()
        floor.close()


if __name__ == "__main__":
    main()
