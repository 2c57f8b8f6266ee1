"""np_to_binary(a) against what a user would write: np.save into a new io.BytesIO, rewound.

Inputs: C-contiguous float64 arrays of 8 bytes to 64 MiB (1-d), plus a 1 MiB Fortran-ordered 2-d
array and every other element of a 2 MiB array. Both sides return a stream at position 0 holding
the same bytes (checked first). The floor is one copy of the payload into a new bytes object:
a.tobytes() (for the Fortran-ordered array a.T.tobytes(), its memory as it lies; for the strided
array tobytes() gathers, which np_to_binary must do too).

The sides run interleaved, round after round (ROUNDS rounds, each a batch of calls per side, the
side that leads changing every round), and every figure is the median over the rounds: the
times, and the per-round ratios.

Goals: at most 1.0x np.save at every size; from 1 MiB on, within 1.2x of the floor.

    python bench/bench_array_codec.py
"""

import io
import statistics
import timeit

import numpy as np

from kovrel.array_codec import np_to_binary

KIB, MIB = 1 << 10, 1 << 20
ROUNDS = 9
SAVE_GOAL, FLOOR_GOAL, FLOOR_FROM = 1.0, 1.2, MIB

OURS = "np_to_binary(a)"
NUMPY_SAVE = "s = BytesIO(); save(s, a, allow_pickle=False); s.seek(0)"


def calls_per_batch(nbytes):
    """Enough calls that a batch copies 16 MiB or more, so that every side runs with the allocator warm."""
    return max(3, min(20_000, (16 * MIB) // max(nbytes, 1)))


def measure(label, array, floor):
    names = {"a": array, "np_to_binary": np_to_binary, "BytesIO": io.BytesIO, "save": np.save}
    expected = io.BytesIO()
    np.save(expected, array, allow_pickle=False)
    assert np_to_binary(array).getvalue() == expected.getvalue()

    sides = {side: timeit.Timer(statement, globals=names)
             for side, statement in (("ours", OURS), ("save", NUMPY_SAVE), ("floor", floor))}
    number = calls_per_batch(array.nbytes)
    times = {side: [] for side in sides}
    order = list(sides)
    for _ in range(ROUNDS):
        for side in order:
            times[side].append(sides[side].timeit(number) / number)
        order = order[1:] + order[:1]  # each side leads in turn
    over_save = statistics.median(o / s for o, s in zip(times["ours"], times["save"]))
    over_floor = statistics.median(o / f for o, f in zip(times["ours"], times["floor"]))

    met = over_save <= SAVE_GOAL and (array.nbytes < FLOOR_FROM or over_floor <= FLOOR_GOAL)
    us = {side: statistics.median(values) * 1e6 for side, values in times.items()}
    print(f"{label:<20} {us['ours']:>10.2f} {us['save']:>10.2f} {us['floor']:>10.2f} "
          f"{over_save:>9.3f}x {over_floor:>9.3f}x  {'met' if met else 'not met'}")
    return met


def main():
    print(f"goals: ours <= {SAVE_GOAL}x np.save at every size; ours <= {FLOOR_GOAL}x floor from 1 MiB")
    print(f"median of {ROUNDS} interleaved rounds; times in microseconds per call")
    print(f"{'array':<20} {'ours':>10} {'np.save':>10} {'floor':>10} {'ours/save':>10} {'ours/floor':>10}  goal")
    results = []
    for size in (8, 64, KIB, 8 * KIB, 64 * KIB, MIB, 8 * MIB, 64 * MIB):
        label = f"float64 {size // MIB} MiB" if size >= MIB else f"float64 {size // KIB} KiB" if size >= KIB \
            else f"float64 {size} B"
        results.append(measure(label, np.arange(size // 8, dtype=np.float64), "a.tobytes()"))
    fortran = np.asfortranarray(np.arange(MIB // 8, dtype=np.float64).reshape(256, 512))
    results.append(measure("fortran 2-d 1 MiB", fortran, "a.T.tobytes()"))
    results.append(measure("strided 1 MiB", np.arange(MIB // 4, dtype=np.float64)[::2], "a.tobytes()"))
    print(f"all goals: {'met' if all(results) else 'not met'}")


if __name__ == "__main__":
    main()
