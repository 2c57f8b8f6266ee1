"""Running the sides of a benchmark round by round, over several objects in rotation.

    times = interleaved({"ours": lambda: ..., "plain": lambda: ...}, ROUNDS)
    ratio = median_ratio(times["ours"], times["plain"])
"""
import statistics
import time


def orders(names, rounds):
    """The order of the sides in each round. Odd rounds reverse the round before, so that
    every two rounds each pair of sides runs in both orders (two sides simply take turns
    to run first); with more than two sides the order also turns every second round, so
    that each side leads in turn."""
    names = list(names)
    for round_ in range(rounds):
        turn = (round_ // 2) % len(names) if len(names) > 2 else 0
        order = names[turn:] + names[:turn]
        yield order[::-1] if round_ % 2 else order


def interleaved(sides, rounds):
    """{name: [one result per round]} of calling each side once a round, in the order
    `orders` gives."""
    times = {name: [] for name in sides}
    for order in orders(sides, rounds):
        for name in order:
            times[name].append(sides[name]())
    return times


def median_ratio(ours, theirs):
    """The median of the per-round ratios ours / theirs."""
    return statistics.median(a / b for a, b in zip(ours, theirs))


def rotation(objects, number):
    """`number` objects taken in turn from `objects`, as a list made beforehand."""
    objects = list(objects)
    return [objects[i % len(objects)] for i in range(number)]


def timed_each(call, arguments):
    """Seconds per call of `call(argument)` for each argument in turn (see `rotation`)."""
    start = time.perf_counter()
    for argument in arguments:
        call(argument)
    return (time.perf_counter() - start) / len(arguments)


def verdict(met):
    return "met" if met else "not met"
