"""The user-id generator of Analytics (C++) against the same generator written on plain Python integers.

Inputs: node id 0x0242AC110002 as the seed.
  user id  store the seed, seed the state from four SplitMix64 outputs and draw one xoshiro256+
           output as text (what the constructor does), 2000 times a round
  stream   10,000 further xoshiro256+ outputs, one call each
Sides, interleaved round by round (9 rounds, their order turning each round), each run by the
same loop with no wrapper of its own:
  C++      Analytics(enable=False): its methods keep every word a NumPy uint64, as the class must
  ints     a plain Python class doing the same arithmetic on ints kept to 64 bits with a mask,
           which gives the same words and the same user id (checked first)
Ratio: ints time / C++ time, the median of the per-round ratios (above 1: C++ is faster).
Goals: user id and stream, C++ at least 1.5x faster than plain integers.

    python bench/bench_userid.py
"""
import statistics
import time

from kovrel.analytics.kanalytics import Analytics
from rounds import interleaved

NODE = 0x0242AC110002
ROUNDS = 9
USER_IDS = 2000
STREAM = 10_000
GOAL = 1.5

MASK = (1 << 64) - 1


class IntGenerator:
    """The generator as a Python class would write it: ints masked to 64 bits."""

    def splitmix64_next(self):
        self.splitmix_seed = (self.splitmix_seed + 0x9E3779B97F4A7C15) & MASK
        z = self.splitmix_seed
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def splitmix64_seed(self):
        for i in range(4):
            self.s[i] = self.splitmix64_next()

    def rotl(self, spmix, shifter):
        return ((spmix << shifter) | (spmix >> (64 - shifter))) & MASK

    def random_next(self):
        s = self.s
        result = (s[0] + s[3]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = self.rotl(s[3], 45)
        return result


def user_ids(generator):
    start = time.perf_counter()
    for _ in range(USER_IDS):
        generator.splitmix_seed = NODE
        generator.s = [0, 0, 0, 0]
        generator.splitmix64_seed()
        user = str(generator.random_next())
    return time.perf_counter() - start, user


def stream(generator):
    draw = generator.random_next
    start = time.perf_counter()
    for _ in range(STREAM):
        draw()
    return time.perf_counter() - start, generator.s


def verdict(met):
    return "met" if met else "not met"


def main():
    native, ints = Analytics(enable=False), IntGenerator()
    assert user_ids(native)[1] == user_ids(ints)[1]
    assert [int(word) for word in stream(native)[1]] == stream(ints)[1]

    for name, run, count in [("user id", user_ids, USER_IDS), (f"stream of {STREAM:,}", stream, STREAM)]:
        times = interleaved({"C++": lambda: run(native)[0], "ints": lambda: run(ints)[0]}, ROUNDS)
        ratio = statistics.median(theirs / ours for ours, theirs in zip(times["C++"], times["ints"]))
        each = {side: statistics.median(t) / count * 1e6 for side, t in times.items()}
        print(f"{name:>16}, {ROUNDS} rounds: C++ {each['C++']:.2f} us, plain ints {each['ints']:.2f} us each; "
              f"ints/C++ {ratio:.2f}x (goal >= {GOAL}x: {verdict(ratio >= GOAL)})")


if __name__ == "__main__":
    main()
