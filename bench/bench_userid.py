"""The user-id generator in C++ against the same arithmetic on NumPy uint64 scalars in Python.

Inputs: node id 0x0242AC110002 as the seed; "user id" = store the seed, seed the state
from four SplitMix64 outputs and draw one xoshiro256+ output (what the constructor does);
"stream" = 10,000 further xoshiro256+ outputs. Best of 5 runs each.

    tools/dev.sh python bench/bench_userid.py
"""
import copy
import timeit

import numpy as np

from kovrel.analytics.kanalytics import Analytics

NODE = 0x0242AC110002
STREAM = 10_000


class NumpyGenerator:
    """The generator written directly on NumPy scalars, as a Python class would."""

    def splitmix64_next(self):
        self.splitmix_seed = self.splitmix_seed + np.uint64(0x9E3779B97F4A7C15)
        z = copy.deepcopy(self.splitmix_seed)
        z = np.bitwise_xor(z, np.right_shift(z, np.uint32(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = np.bitwise_xor(z, np.right_shift(z, np.uint32(27))) * np.uint64(0x94D049BB133111EB)
        return np.bitwise_xor(z, np.right_shift(z, np.uint32(31)))

    def splitmix64_seed(self):
        for i in range(4):
            self.s[i] = self.splitmix64_next()

    def rotl(self, spmix, shifter):
        shift = np.uint8(shifter)
        return np.bitwise_or(np.left_shift(spmix, shift), np.right_shift(spmix, np.uint8(np.uint8(64) - shift)))

    def random_next(self):
        s = self.s
        result_plus = s[0] + s[3]
        t = np.left_shift(s[1], np.uint8(17))
        s[2] = np.bitwise_xor(s[2], s[0])
        s[3] = np.bitwise_xor(s[3], s[1])
        s[1] = np.bitwise_xor(s[1], s[2])
        s[0] = np.bitwise_xor(s[0], s[3])
        s[2] = np.bitwise_xor(s[2], t)
        s[3] = self.rotl(s[3], 45)
        return result_plus


def user_id(generator):
    generator.splitmix_seed = np.uint64(NODE)
    generator.s = [0, 0, 0, 0]
    generator.splitmix64_seed()
    return str(generator.random_next())


def stream(generator):
    for _ in range(STREAM):
        generator.random_next()


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    native, python = Analytics(enable=False), NumpyGenerator()
    with np.errstate(over="ignore"):
        assert user_id(native) == user_id(python)
        cases = [
            ("user id", lambda g: user_id(g), 2000),
            (f"stream of {STREAM:,}", lambda g: stream(g), 3),
        ]
        for name, run, number in cases:
            native_time = best(lambda: run(native), number)
            python_time = best(lambda: run(python), number)
            print(f"{name:>18}: C++ {native_time * 1e6:9.1f} us, Python/NumPy {python_time * 1e6:9.1f} us, "
                  f"C++ is {python_time / native_time:.1f}x faster")


if __name__ == "__main__":
    main()
