"""Running the sides of a benchmark round by round."""
import time


def interleaved(sides, rounds):
    """{name: [one result per round]} of calling each side once a round; the order of
    the sides turns round by round, so that no side always runs first."""
    times = {name: [] for name in sides}
    names = list(sides)
    for round_ in range(rounds):
        turn = round_ % len(names)
        for name in names[turn:] + names[:turn]:
            times[name].append(sides[name]())
    return times


def timed(call, argument, number):
    """Seconds per call of `call(argument)`, over `number` calls."""
    start = time.perf_counter()
    for _ in range(number):
        call(argument)
    return (time.perf_counter() - start) / number
