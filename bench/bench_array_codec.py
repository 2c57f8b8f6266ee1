"""np_to_binary(a).getvalue() against np.save into a BytesIO, and against a.tobytes() as the floor.

Inputs: C-contiguous float64 arrays of 8 bytes to 64 MiB (1-d), plus one 1 MiB array in each other
layout (Fortran-ordered 2-d, every other element of a 2 MiB array). Each figure is the best of
several timed batches, all measured in this one run. tobytes() writes C order, so for the
Fortran-ordered array it transposes and is no floor. Goals: at least 5 times faster than np.save up
to 8 KiB; from 1 MiB on, no slower than np.save and within 1.5 times tobytes().

    python bench/bench_array_codec.py
"""

import io
import timeit

import numpy as np

from kovrel.array_codec import np_to_binary

KIB, MIB = 1 << 10, 1 << 20


def with_numpy_save(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


def best_seconds(call, size):
    number = max(1, min(20_000, (4 * MIB) // max(size, 1)))
    repeat = 7 if size < 16 * MIB else 3
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def measure(label, array):
    assert np_to_binary(array).getvalue() == with_numpy_save(array)
    ours = best_seconds(lambda: np_to_binary(array).getvalue(), array.nbytes)
    save = best_seconds(lambda: with_numpy_save(array), array.nbytes)
    floor = best_seconds(array.tobytes, array.nbytes)
    speedup, over_floor = save / ours, ours / floor
    if array.nbytes <= 8 * KIB:
        goal = "ok" if speedup >= 5 else "MISSED (>= 5x np.save)"
    elif array.nbytes >= MIB:
        goal = "ok" if speedup >= 1 and over_floor <= 1.5 else "MISSED (>= 1x np.save, <= 1.5x tobytes)"
    else:
        goal = "-"
    print(f"{label:<22} {ours * 1e6:>11.2f} {save * 1e6:>11.2f} {floor * 1e6:>11.2f} "
          f"{speedup:>9.2f}x {over_floor:>9.2f}x  {goal}")


def main():
    print(f"{'array':<22} {'ours (us)':>11} {'np.save':>11} {'tobytes':>11} {'np.save/us':>10} {'us/tobytes':>10}")
    for size in (8, 64, KIB, 8 * KIB, 64 * KIB, MIB, 8 * MIB, 64 * MIB):
        measure(f"float64 {size // MIB} MiB" if size >= MIB else f"float64 {size} B",
                np.arange(size // 8, dtype=np.float64))
    measure("fortran 2-d 1 MiB", np.asfortranarray(np.arange(MIB // 8, dtype=np.float64).reshape(256, 512)))
    measure("strided 1 MiB", np.arange(MIB // 4, dtype=np.float64)[::2])


if __name__ == "__main__":
    main()
