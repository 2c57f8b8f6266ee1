"""np_to_binary(a) against what a user would write: the NPY file made in memory, its header
written by np.lib.format and joined once with the array's memory (plain_npy.npy_file, the plain
side of bench_socket too), in a new io.BytesIO, which shares those bytes, at position 0.

Inputs: C-contiguous float64 arrays of 8 bytes to 64 MiB (1-d), plus 1 MiB Fortran-ordered 2-d
arrays and every other element of 2 MiB arrays; three arrays of each kind, different values, in
rotation. Both sides return a stream at position 0 holding the same bytes (checked first).
  floor      one copy of the payload into memory already mapped: np.copyto into an array of the
             result's shape made and written beforehand (for the Fortran-ordered array, of a.T,
             its memory as it lies; for the strided array the copy gathers, as np_to_binary must)
  new bytes  the same copy into fresh memory, a.tobytes() (a.T.tobytes() for the Fortran-ordered
             array): what a copy costs when the kernel has to map and zero its pages, as it has
             for any new result; reported beside, no goal

The sides run interleaved, round after round (ROUNDS rounds, each a batch of calls per side over
the rotation, the order of the sides reversed every round and turning every second round); every
figure is the median over the rounds: the times, and the per-round ratios.

Goals: at most 1.0x plain at every size; from 1 MiB on, within 1.2x of the floor. A goal is "met"
when the whole 95% interval of its median ratio meets it, "unsettled" when the rounds ran out with
the interval across it, "not met" otherwise; a size meets its goals when each is met.

    python bench/bench_array_codec.py
"""

import io
import statistics

import numpy as np

from plain_npy import npy_file
from rounds import interleaved, median_ratio, ratios, rotation, timed_each, verdict, verdict_of_all

from kovrel.array_codec import np_to_binary

KIB, MIB = 1 << 10, 1 << 20
ROUNDS = 9
PLAIN_GOAL, FLOOR_GOAL, FLOOR_FROM = 1.0, 1.2, MIB
VARIANTS = 3


def calls_per_batch(nbytes):
    """Enough calls that a batch copies 16 MiB or more, so that every side runs with the allocator warm."""
    return max(3, min(20_000, (16 * MIB) // max(nbytes, 1)))


def plain(array):
    return io.BytesIO(npy_file(array))


def saved(array):
    """np.save's file, to check both sides against."""
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


def measure(label, arrays, as_it_lies):
    """as_it_lies: the array whose memory the floor copies (a itself, or a.T for Fortran order)."""
    for array in arrays:
        assert np_to_binary(array).getvalue() == plain(array).getvalue() == saved(array)
    target = np.empty(as_it_lies(arrays[0]).shape, arrays[0].dtype)
    target.fill(1)  # its pages mapped

    turns = rotation(arrays, VARIANTS * calls_per_batch(arrays[0].nbytes))
    times = interleaved({
        "ours": lambda: timed_each(np_to_binary, turns),
        "plain": lambda: timed_each(plain, turns),
        "floor": lambda: timed_each(lambda a: np.copyto(target, as_it_lies(a)), turns),
        "new bytes": lambda: timed_each(lambda a: as_it_lies(a).tobytes(), turns),
    }, ROUNDS)
    over_plain = median_ratio(times["ours"], times["plain"])
    over_floor = median_ratio(times["ours"], times["floor"])
    over_new = median_ratio(times["ours"], times["new bytes"])

    goals = [verdict(ratios(times["ours"], times["plain"]), at_most=PLAIN_GOAL)]
    if arrays[0].nbytes >= FLOOR_FROM:
        goals.append(verdict(ratios(times["ours"], times["floor"]), at_most=FLOOR_GOAL))
    met = verdict_of_all(goals)
    us = {side: statistics.median(values) * 1e6 for side, values in times.items()}
    print(f"{label:<20} {us['ours']:>10.2f} {us['plain']:>10.2f} {us['floor']:>10.2f} {us['new bytes']:>10.2f} "
          f"{over_plain:>9.3f}x {over_floor:>9.3f}x {over_new:>9.3f}x  {met}")
    return met


def main():
    rng = np.random.default_rng(0)
    print(f"goals: ours <= {PLAIN_GOAL}x plain (np.lib.format header + one join) at every size; "
          f"ours <= {FLOOR_GOAL}x floor from 1 MiB")
    print(f"median of {ROUNDS} interleaved rounds, {VARIANTS} arrays of each kind in rotation; "
          f"times in microseconds per call")
    print(f"{'array':<20} {'ours':>10} {'plain':>10} {'floor':>10} {'new bytes':>10} "
          f"{'ours/plain':>10} {'ours/floor':>10} {'ours/new':>10}  goal")
    results = []
    for size in (8, 64, KIB, 8 * KIB, 64 * KIB, MIB, 8 * MIB, 64 * MIB):
        label = f"float64 {size // MIB} MiB" if size >= MIB else f"float64 {size // KIB} KiB" if size >= KIB \
            else f"float64 {size} B"
        arrays = [rng.standard_normal(size // 8) for _ in range(VARIANTS)]
        results.append(measure(label, arrays, lambda a: a))
    fortran = [np.asfortranarray(rng.standard_normal((256, 512))) for _ in range(VARIANTS)]
    results.append(measure("fortran 2-d 1 MiB", fortran, lambda a: a.T))
    strided = [rng.standard_normal(MIB // 4)[::2] for _ in range(VARIANTS)]
    results.append(measure("strided 1 MiB", strided, lambda a: a))
    print(f"all goals: {verdict_of_all(results)}")


if __name__ == "__main__":
    main()
