"""The user-id generator of Analytics (C++) against the same generator written on plain Python integers.

Inputs: four node ids as seeds (0x0242AC110002 and three more), each with a generator of its own
on each side, the four in rotation.
  user id  store the seed, make a fresh state list, seed it from four SplitMix64 outputs and draw
           one xoshiro256+ output as text (what the constructor does), 2000 times a round
  stream   10,000 further xoshiro256+ outputs, one call each, the generators in rotation
Sides, interleaved round by round (9 rounds, their order reversed every round), each run by the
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
from rounds import interleaved, median_ratio, ratios, rotation, verdict

NODES = (0x0242AC110002, 0x0242AC110003, 0x5254001234AB, 0x00163E5E6C00)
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


def user_ids(turns):
    """turns: (generator, node) pairs in rotation."""
    start = time.perf_counter()
    for generator, node in turns:
        generator.splitmix_seed = node
        generator.s = [0, 0, 0, 0]
        generator.splitmix64_seed()
        user = str(generator.random_next())
    return time.perf_counter() - start, user


def stream(draws):
    """draws: the generators' random_next methods in rotation."""
    start = time.perf_counter()
    for draw in draws:
        draw()
    return time.perf_counter() - start, None


def main():
    natives = [Analytics(enable=False) for _ in NODES]
    ints = [IntGenerator() for _ in NODES]
    for native, plain, node in zip(natives, ints, NODES):
        assert user_ids([(native, node)])[1] == user_ids([(plain, node)])[1]
        stream(rotation([native.random_next], 100)), stream(rotation([plain.random_next], 100))
        assert [int(word) for word in native.s] == plain.s

    inputs = {
        "user id": ({"C++": rotation(zip(natives, NODES), USER_IDS), "ints": rotation(zip(ints, NODES), USER_IDS)},
                    user_ids, USER_IDS),
        f"stream of {STREAM:,}": ({"C++": rotation([g.random_next for g in natives], STREAM),
                                   "ints": rotation([g.random_next for g in ints], STREAM)}, stream, STREAM),
    }
    for name, (turns, run, count) in inputs.items():
        times = interleaved({"C++": lambda: run(turns["C++"])[0], "ints": lambda: run(turns["ints"])[0]}, ROUNDS)
        ratio = median_ratio(times["ints"], times["C++"])
        each = {side: statistics.median(t) / count * 1e6 for side, t in times.items()}
        print(f"{name:>16}, {ROUNDS} rounds: C++ {each['C++']:.2f} us, plain ints {each['ints']:.2f} us each; "
              f"ints/C++ {ratio:.2f}x (goal >= {GOAL}x: {verdict(ratios(times['ints'], times['C++']), at_least=GOAL)})")


if __name__ == "__main__":
    main()
