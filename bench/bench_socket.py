"""kovrel.socket.Socket, and a tensor sent by kovrel.render.numpy.Numpy, against what a user
would write: the same exchange over a plain socket.

Inputs: the stand-in engine in its own process (quiet; it parses every frame and answers it).
Every message is built inside the timing on every side, from inputs in rotation:
  small   Panel Kobj messages with a name, a width and a height (some 30 bytes), 8 names in
          rotation, 2000 exchanges a round
  tensor  a Numpy Kobj whose np_array holds one ready-made 64 MiB byte string (random); 3 byte
          strings in rotation, one exchange a round
  Numpy   Numpy(socket, array).update(): a 64 MiB NumPy array (float32 4096 x 4096, float64
          2048 x 4096, uint8 8192 x 8192; random) made into an NPY file inside the message and
          sent; the 3 arrays in rotation, one exchange a round. Each object is deleted from the
          engine after its timing, on both sides, so that the engine keeps no tensor.
Sides, interleaved round by round (their order reversed every round and turning every second
round):
  kovrel  small and tensor: Socket(port).send(message), which returns the parsed answer;
          Numpy: Numpy(socket, array).update()
  plain   socket.create_connection with the options Socket sets (TCP_NODELAY, 4 MiB send and
          receive buffers), then: serialise; sendall(8-byte length + bytes) for a small message,
          sendall(8-byte length), then sendall(bytes) for a large one (no copy of the payload);
          recv the answer's length and bytes (MSG_WAITALL) and parse it. For Numpy, first the
          NPY file: its header written by np.lib.format (write_array_header_1_0 of
          header_data_from_array_1_0(array)) and joined once with the array's memory, the one
          copy of the array (np.save into a BytesIO would copy it twice); then a Kobj with type
          "Numpy", its unique name, np_array = [the file] and visualize = True.
  floor   the same frame's bytes, serialised beforehand, sendall() over loopback (same options)
          to a sink that reads them and answers one byte: what loopback alone costs
Ratio: kovrel time / plain time, the median of the per-round ratios (below 1: kovrel is faster),
printed with their 95% interval and spread (the lowest and the highest). Each case runs from 9
rounds until that median has settled (its 95% interval within 5% of it either way), 21 at most.
The tensors run twice: with glibc's default allocator settings, then after the opt-in
kovrel.socket.keep_large_buffers() (process-wide), since with the defaults every 64 MiB buffer
is fresh memory that the kernel has to map and zero.
Goals: small, Socket within 1.1x of plain; tensor and Numpy, kovrel at least 1 GB/s (the per-round
rates). Each is "met" when the whole 95% interval of its median meets it, "unsettled" when the
rounds ran out with the interval across it, "not met" otherwise.

    python bench/bench_socket.py
"""
import itertools
import os
import socket
import statistics
import struct
import time

import numpy as np

from engine_process import engine_process, plain_connection, sink_process
from plain_npy import npy_file
from rounds import described, interleaved_until_settled, ratios, verdict

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj
from kovrel.render.numpy import Numpy
from kovrel.socket import Socket, keep_large_buffers

LEAST_ROUNDS, MOST_ROUNDS = 9, 21
SMALL_EXCHANGES = 2000
SMALL_INPUTS = [(name, 0.1 * (i + 1), 1.0 - 0.1 * i)
                for i, name in enumerate(["main", "left", "right", "bottom", "inset", "legend", "overview", "detail"])]
TENSOR_SIZE = 64 << 20
TENSORS = 3
FRAME = struct.Struct("!Q")
GB_GOAL = 1.0
SMALL_GOAL = 1.10

plain_ids = itertools.count(1 << 40)  # ids of the plain side's objects, apart from kovrel's


def small_message(name, width, height):
    message = Kobj(type="Panel", name=name)
    message.panel.width.value = width
    message.panel.height.value = height
    return message


def plain_exchange(connection, message):
    """What a user writes: serialise, send the length and the bytes, read and parse the answer."""
    data = message.SerializeToString()
    if len(data) <= 65536:
        connection.sendall(FRAME.pack(len(data)) + data)
    else:
        connection.sendall(FRAME.pack(len(data)))
        connection.sendall(data)
    (size,) = FRAME.unpack(connection.recv(8, socket.MSG_WAITALL))
    answer = Kobj()
    answer.ParseFromString(connection.recv(size, socket.MSG_WAITALL))
    return answer


def framed(message):
    data = message.SerializeToString()
    return FRAME.pack(len(data)) + data


# --- small messages ---------------------------------------------------------------


def small_socket(connection):
    start = time.perf_counter()
    for i in range(SMALL_EXCHANGES):
        connection.send(small_message(*SMALL_INPUTS[i % len(SMALL_INPUTS)]))
    return time.perf_counter() - start


def small_plain(connection):
    start = time.perf_counter()
    for i in range(SMALL_EXCHANGES):
        plain_exchange(connection, small_message(*SMALL_INPUTS[i % len(SMALL_INPUTS)]))
    return time.perf_counter() - start


def small_floor(connection, frames):
    start = time.perf_counter()
    for i in range(SMALL_EXCHANGES):
        connection.sendall(frames[i % len(frames)])
        connection.recv(1)
    return time.perf_counter() - start


# --- 64 MiB: one exchange a round, the inputs in rotation ---------------------------


def tensor_message(data):
    message = Kobj(type="Numpy", name="tensor")
    message.numpy.np_array.append(data)
    return message


def tensor_socket(connection, data):
    start = time.perf_counter()
    connection.send(tensor_message(data))
    return time.perf_counter() - start


def tensor_plain(connection, data):
    start = time.perf_counter()
    plain_exchange(connection, tensor_message(data))
    return time.perf_counter() - start


def numpy_kovrel(connection, array):
    start = time.perf_counter()
    tensor = Numpy(connection, array).update()
    elapsed = time.perf_counter() - start
    tensor.delete()
    return elapsed


def numpy_plain(connection, array):
    start = time.perf_counter()
    object_id = next(plain_ids)
    message = Kobj(id=object_id, type="Numpy", name=f"Numpy-{object_id:06d}")
    message.numpy.np_array.append(npy_file(array))
    message.numpy.visualize = True
    plain_exchange(connection, message)
    elapsed = time.perf_counter() - start
    plain_exchange(connection, Kobj(id=message.id, type=message.type, name=message.name, opcode=Opcode.REMOVE))
    return elapsed


def floor_send(connection, frame):
    start = time.perf_counter()
    connection.sendall(memoryview(frame)[:8])
    connection.sendall(memoryview(frame)[8:])
    connection.recv(1)
    return time.perf_counter() - start


def large(label, sides, size):
    """sides: {name: (call, inputs)}; each round, each side calls once with its next input in rotation."""
    def turn(call, inputs):
        taken = itertools.count()
        return lambda: call(inputs[next(taken) % len(inputs)])

    times = interleaved_until_settled({name: turn(call, inputs) for name, (call, inputs) in sides.items()},
                                      "kovrel", "plain", LEAST_ROUNDS, MOST_ROUNDS)
    rate = {name: size / statistics.median(t) / 1e9 for name, t in times.items()}
    rates = [size / t / 1e9 for t in times["kovrel"]]  # per round
    print(f"{label}: kovrel {rate['kovrel']:.2f} GB/s, plain socket {rate['plain']:.2f} GB/s, "
          f"floor (sendall to a sink) {rate['floor']:.2f} GB/s; "
          f"kovrel/plain {described(times['kovrel'], times['plain'])}; "
          f"goal kovrel >= {GB_GOAL:g} GB/s: {verdict(rates, at_least=GB_GOAL)}")


def main():
    rng = np.random.default_rng(0)
    tensor_bytes = [os.urandom(TENSOR_SIZE) for _ in range(TENSORS)]
    arrays = [rng.standard_normal((4096, 4096), dtype=np.float32),
              rng.standard_normal((2048, 4096), dtype=np.float64),
              rng.integers(0, 256, (8192, 8192), dtype=np.uint8)]
    with engine_process() as engine, sink_process() as sink:
        ours = Socket(engine)
        plain = plain_connection(engine)
        floor = plain_connection(sink)

        frames = [framed(small_message(*inputs)) for inputs in SMALL_INPUTS]
        small = {"Socket": lambda: small_socket(ours), "plain": lambda: small_plain(plain),
                 "floor": lambda: small_floor(floor, frames)}
        times = interleaved_until_settled(small, "Socket", "plain", LEAST_ROUNDS, MOST_ROUNDS)
        each = {name: statistics.median(t) / SMALL_EXCHANGES * 1e6 for name, t in times.items()}
        print(f"small messages ({len(frames[0]) - 8} bytes), {SMALL_EXCHANGES} exchanges a round: "
              f"Socket {each['Socket']:.1f} us, plain socket {each['plain']:.1f} us, "
              f"floor (sendall to a sink) {each['floor']:.1f} us per exchange; "
              f"Socket/plain {described(times['Socket'], times['plain'])}; "
              f"goal <= {SMALL_GOAL:.2f}x: {verdict(ratios(times['Socket'], times['plain']), at_most=SMALL_GOAL)}")

        tensor_frames = [framed(tensor_message(data)) for data in tensor_bytes]
        numpy_messages = [Numpy(None, array).copy for array in arrays]
        for array, message in zip(arrays, numpy_messages):
            assert npy_file(array) == message.numpy.np_array[0], "the two sides send different NPY files"
        numpy_frames = [framed(message) for message in numpy_messages]
        for setting in ("default allocator", "keep_large_buffers()"):
            if setting != "default allocator":
                keep_large_buffers()
            large(f"64 MiB tensor, Socket.send of a Kobj holding ready-made bytes, {setting}",
                  {"kovrel": (lambda data: tensor_socket(ours, data), tensor_bytes),
                   "plain": (lambda data: tensor_plain(plain, data), tensor_bytes),
                   "floor": (lambda frame: floor_send(floor, frame), tensor_frames)},
                  len(tensor_frames[0]) - 8)
            large(f"64 MiB NumPy array, Numpy(socket, array).update(), {setting}",
                  {"kovrel": (lambda array: numpy_kovrel(ours, array), arrays),
                   "plain": (lambda array: numpy_plain(plain, array), arrays),
                   "floor": (lambda frame: floor_send(floor, frame), numpy_frames)},
                  len(numpy_frames[0]) - 8)
        ours.close()
        plain.close()
        floor.close()


if __name__ == "__main__":
    main()
