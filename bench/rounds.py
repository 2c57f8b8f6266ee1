"""Running the sides of a benchmark round by round, over several objects in rotation.

    times = interleaved({"ours": lambda: ..., "plain": lambda: ...}, ROUNDS)
    ratio = median_ratio(times["ours"], times["plain"])
    print(described(times["ours"], times["plain"]))   # the ratio, its spread and interval
    print(verdict(ratios(times["ours"], times["plain"]), at_most=1.0))   # met, not met or unsettled

A goal is met only when the whole 95% interval of the median meets it (`verdict`), the one rule
that every benchmark prints.
"""
import math
import statistics
import time

# A median has settled when its 95% interval lies within this fraction of it either way.
SETTLED_WITHIN = 0.05


def order(names, round_):
    """The order of the sides in round `round_`. Odd rounds reverse the round before, so that
    every two rounds each pair of sides runs in both orders (two sides simply take turns
    to run first); with more than two sides the order also turns every second round, so
    that each side leads in turn."""
    names = list(names)
    turn = (round_ // 2) % len(names) if len(names) > 2 else 0
    order_ = names[turn:] + names[:turn]
    return order_[::-1] if round_ % 2 else order_


def orders(names, rounds):
    """The order of the sides in each of `rounds` rounds (see `order`)."""
    for round_ in range(rounds):
        yield order(names, round_)


def interleaved(sides, rounds):
    """{name: [one result per round]} of calling each side once a round, in the order
    `orders` gives."""
    times = {name: [] for name in sides}
    for names in orders(sides, rounds):
        for name in names:
            times[name].append(sides[name]())
    return times


def interleaved_until_settled(sides, ours, theirs, least, most):
    """`interleaved` for as many rounds as the median of the per-round ratios ours / theirs
    needs to settle: at least `least` rounds, then one more at a time until it is `settled`,
    but never more than `most`."""
    times = {name: [] for name in sides}
    round_ = 0
    while round_ < least or (round_ < most and not settled(ratios(times[ours], times[theirs]))):
        for name in order(sides, round_):
            times[name].append(sides[name]())
        round_ += 1
    return times


def ratios(ours, theirs):
    """The per-round ratios ours / theirs."""
    return [a / b for a, b in zip(ours, theirs)]


def median_ratio(ours, theirs):
    """The median of the per-round ratios ours / theirs."""
    return statistics.median(ratios(ours, theirs))


def median_interval(values, confidence=0.95):
    """(low, high): two of `values` between which the median of what they sample lies with at
    least `confidence`, from their order alone: the k-th lowest and the k-th highest, k the
    largest that keeps the confidence (1, the lowest and the highest, when none does)."""
    values = sorted(values)
    count, k = len(values), 1
    # The (k + 1)-th lowest and highest miss the median when at most k values fall on one
    # side of it, with chance 2 P(B <= k) for B binomial over `count` halves.
    while k < (count + 1) // 2 and 2 * sum(math.comb(count, i) for i in range(k + 1)) <= (1 - confidence) * 2**count:
        k += 1
    return values[k - 1], values[count - k]


def settled(values):
    """Whether the median of `values` is known to within `SETTLED_WITHIN` of it either way:
    its 95% interval (`median_interval`) lies inside."""
    low, high = median_interval(values)
    middle = statistics.median(values)
    return middle * (1 - SETTLED_WITHIN) <= low and high <= middle * (1 + SETTLED_WITHIN)


def described(ours, theirs):
    """The median of the per-round ratios ours / theirs and how well it holds, as text:
    "1.66x (95% interval 1.60-1.72x, per round 1.06-3.09x, 15 rounds, settled)"."""
    each = ratios(ours, theirs)
    low, high = median_interval(each)
    state = "settled" if settled(each) else "not settled"
    return (f"{statistics.median(each):.2f}x (95% interval {low:.2f}-{high:.2f}x, "
            f"per round {min(each):.2f}-{max(each):.2f}x, {len(each)} rounds, {state})")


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


def verdict(values, at_least=None, at_most=None):
    """Whether the median of per-round figures `values` (ratios, rates) meets a goal, given as
    `at_least` or `at_most` (one of them), judged by its whole 95% interval (`median_interval`):
    "met" when the whole interval meets the goal; "unsettled" when the median has not settled
    (`settled`: the round count ran out first) and the interval crosses the goal, so that more
    rounds could go either way; "not met" otherwise, a median that meets the goal with an
    interval that does not included."""
    if (at_least is None) == (at_most is None):
        raise TypeError("verdict() takes one goal: at_least or at_most")
    low, high = median_interval(values)
    if at_least is not None:
        meets, misses = low >= at_least, high < at_least
    else:
        meets, misses = high <= at_most, low > at_most
    if meets:
        return "met"
    if not misses and not settled(values):
        return "unsettled"
    return "not met"


def verdict_of_all(verdicts):
    """One verdict for several goals: "met" when every one is met, "not met" when any is not,
    else "unsettled"."""
    verdicts = list(verdicts)
    if "not met" in verdicts:
        return "not met"
    return "met" if all(v == "met" for v in verdicts) else "unsettled"
