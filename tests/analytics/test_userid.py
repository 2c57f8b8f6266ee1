"""The user-id generator: SplitMix64 seeding xoshiro256+, on NumPy uint64 words."""
import warnings

import numpy as np
import pytest

from kovrel.analytics.kanalytics import Analytics

SEEDED_0 = [16294208416658607535, 7960286522194355700, 487617019471545679, 17909611376780542444]


def generator(seed=0, state=(0, 0, 0, 0), cls=Analytics):
    """An object that reports nothing, with the generator state set as its constructor sets it."""
    analytics = cls(enable=False)
    analytics.splitmix_seed = np.uint64(seed)
    analytics.s = list(state)
    return analytics


@pytest.fixture(autouse=True)
def no_numpy_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # wrapping arithmetic must raise no overflow warnings
        yield


def test_seed_0_vectors():
    g = generator(0)
    state = g.s
    assert g.splitmix64_seed() is None
    assert g.s is state and state == SEEDED_0
    assert g.splitmix_seed == 8709371129873690708
    assert [g.random_next(), g.random_next()] == [15757075719729598363, 3555206913761248309]
    assert all(type(word) is np.uint64 for word in [*g.s, g.splitmix_seed, g.random_next()])


def test_splitmix_advances_before_mixing():
    g = generator(0)
    first = g.splitmix64_next()
    assert type(first) is np.uint64 and first == SEEDED_0[0]
    assert g.splitmix_seed == 0x9E3779B97F4A7C15


def test_splitmix_wraps_at_2_to_the_64():
    g = generator(2**64 - 1)
    g.splitmix64_next()
    assert g.splitmix_seed == 0x9E3779B97F4A7C15 - 1


@pytest.mark.parametrize(
    "state, output, after",
    [
        ([2**63, 0, 0, 2**63], 0, None),  # the sum wraps
        ([1, 2, 3, 4], 5, None),  # the sum of s[0] and s[3] before the step
        ([0, 0, 0, 0], 0, [0, 0, 0, 0]),  # an all-zero state stays all-zero
    ],
)
def test_random_next(state, output, after):
    g = generator(state=state)
    assert g.random_next() == output
    if after is not None:
        assert g.s == after
        assert g.random_next() == 0


def test_random_next_steps_the_state_in_place():
    g = generator(state=[1, 2, 3, 4])
    state = g.s
    g.random_next()
    # s2 = 3^1 = 2, s3 = 4^2 = 6, s1 = 2^2 = 0, s0 = 1^6 = 7, s2 ^= 2 << 17, s3 = rotl(6, 45)
    assert g.s is state
    assert state == [7, 0, 2 ^ (2 << 17), 6 << 45]


@pytest.mark.parametrize(
    "spmix, shifter, result",
    [
        (1, 45, 2**45),
        (2**63, 45, 2**44),
        (np.uint64(0x8000000000000001), 1, 3),
        (0x0123456789ABCDEF, 63, 0x8091A2B3C4D5E6F7),
        (0x0123456789ABCDEF, 64, 0x0123456789ABCDEF),  # counts are taken modulo 64
    ],
)
def test_rotl(spmix, shifter, result):
    rotated = Analytics(enable=False).rotl(spmix, shifter)
    assert type(rotated) is np.uint64 and rotated == result


def test_rotl_by_keyword_and_its_argument_errors():
    g = Analytics(enable=False)
    assert g.rotl(shifter=45, spmix=1) == 2**45
    with pytest.raises(TypeError):
        g.rotl(1)
    with pytest.raises(TypeError):
        g.rotl(1, 45, 0)


def test_rotl_reads_the_shift_before_the_word():
    read = []

    class Counted:
        def __init__(self, value, name):
            self.value, self.name = value, name

        def __index__(self):
            read.append(self.name)
            return self.value

    assert Analytics(enable=False).rotl(Counted(1, "spmix"), Counted(45, "shifter")) == 2**45
    assert read == ["shifter", "spmix"]


def test_the_generator_calls_its_steps_through_the_object():
    calls = []

    class Traced(Analytics):
        def splitmix64_next(self):
            calls.append("next")
            return super().splitmix64_next()

        def rotl(self, spmix, shifter):
            calls.append(("rotl", int(spmix), shifter))
            return super().rotl(spmix, shifter)

    g = generator(state=[1, 2, 3, 4], cls=Traced)
    g.random_next()
    g.splitmix64_seed()
    assert calls == [("rotl", 6, 45), "next", "next", "next", "next"]


@pytest.mark.parametrize(
    "setup, call, error",
    [
        (lambda g: None, Analytics.random_next, AttributeError),
        (lambda g: None, Analytics.splitmix64_seed, AttributeError),
        (lambda g: setattr(g, "s", [1, 2, 3]), Analytics.random_next, IndexError),
        (lambda g: setattr(g, "splitmix_seed", -1), Analytics.splitmix64_next, OverflowError),
        (lambda g: setattr(g, "splitmix_seed", 1.5), Analytics.splitmix64_next, TypeError),
    ],
)
def test_state_errors_reach_the_caller(setup, call, error):
    g = Analytics(enable=False)  # constructed off: no generator state
    setup(g)
    with pytest.raises(error):
        call(g)
