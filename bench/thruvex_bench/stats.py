"""Statistics of paired measurements: pairing, the bootstrap interval of the median ratio, the sign test.

Pure functions on plain values, so that the tables rebuild byte for byte from
raw.csv and the tests can give them fixed samples with known answers.
"""

import math
import random
import statistics

BOOTSTRAP_RESAMPLES = 2000
BOOTSTRAP_SEED = 18
# Below six pairs no split can reach p < 0.05 in the sign test (five of five
# gives 0.0625), and the bootstrap of a median has too few values to draw from.
MIN_PAIRS = 6


def pair_key(row):
    """The pair a raw.csv row belongs to.

    Rows of a paired run carry their pair's id; older runs measured every
    tool once per repetition, so there the repetition is the pair.
    """
    return row.get("pair") or f"rep{row['rep']}"


def pair_ratios(rows, first, second, quiet_only=False, field="mibs"):
    """Ratios first/second of the throughput (or another field), one per complete pair.

    Grouped by (net, proto, size, direction). A pair counts only when both of its measurements are there with a
    figure above zero (and, with quiet_only, neither was marked as disturbed). Returns
    {(net, proto, size, direction): [(pair, ratio), ...]} sorted by pair.
    """
    seen = {}
    for r in rows:
        if r["tool"] not in (first, second):
            continue
        key = (r["net"], r["proto"], int(r["size"]), r["direction"], pair_key(r))
        seen.setdefault(key, {})[r["tool"]] = r
    out = {}
    for (net, proto, size, d, pair), got in sorted(seen.items()):
        a, b = got.get(first), got.get(second)
        if a is None or b is None:
            continue
        if quiet_only and (disturbed(a) or disturbed(b)):
            continue
        if a.get(field, "") in ("", None) or b.get(field, "") in ("", None):
            continue
        va, vb = float(a[field]), float(b[field])
        # A zero figure is a measurement that failed, not a ratio of 0 or of
        # infinity: such a pair is left out like an incomplete one.
        if va <= 0 or vb <= 0:
            continue
        out.setdefault((net, proto, size, d), []).append((pair, va / vb))
    return out


def disturbed(row):
    return str(row.get("disturbed", "")).strip() == "1"


def median(values):
    return statistics.median(values)


def bootstrap_median(strata, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED, level=0.95):
    """Percentile bootstrap interval of the median of the pooled strata.

    strata: a list of samples (lists of numbers); each resample draws every
    stratum anew from itself with replacement, so that a pooled interval over
    several sizes keeps each size's share. A fixed seed makes the interval
    the same on every rebuild. Returns (median, low, high); None when empty.
    """
    strata = [list(s) for s in strata if s]
    if not strata:
        return None
    pooled = [x for s in strata for x in s]
    centre = statistics.median(pooled)
    rng = random.Random(seed)
    meds = []
    for _ in range(resamples):
        draw = []
        for s in strata:
            draw += rng.choices(s, k=len(s))
        meds.append(statistics.median(draw))
    meds.sort()
    tail = (1.0 - level) / 2.0
    lo = meds[int(math.floor(tail * resamples))]
    hi = meds[min(resamples - 1, int(math.ceil((1.0 - tail) * resamples)) - 1)]
    return centre, lo, hi


def sign_test(ratios):
    """Two-sided exact sign test of ratios against 1 (ties left out).

    Returns (above, below, p): how many ratios lie above and below 1, and the
    probability of a split at least this uneven if each side were equally
    likely.
    """
    above = sum(1 for r in ratios if r > 1.0)
    below = sum(1 for r in ratios if r < 1.0)
    n = above + below
    if n == 0:
        return above, below, 1.0
    k = min(above, below)
    tail = sum(math.comb(n, i) for i in range(k + 1)) / 2.0**n
    return above, below, min(1.0, 2.0 * tail)


def halfwidth(interval):
    """The larger distance of the interval's ends from its median, as a fraction of the median."""
    if interval is None:
        return None
    centre, lo, hi = interval
    if centre <= 0:
        return None
    return max(hi - centre, centre - lo) / centre


def verdict(interval, n=MIN_PAIRS, p=0.0):
    """What the interval of n pairs and the sign test's p allow one to say.

    Ahead or behind only where the interval excludes 1 and the sign test
    agrees (p < 0.05); otherwise level within the noise, or too few pairs to
    say anything.
    """
    if interval is None:
        return ""
    if n < MIN_PAIRS:
        return "too few pairs"
    _, lo, hi = interval
    if p >= 0.05:
        return "level within the noise"
    if lo > 1.0:
        return "ahead"
    if hi < 1.0:
        return "behind"
    return "level within the noise"


def comparison(ratios_by_cell, cells=None):
    """Summary of one comparison over the given cells (all when None): n, interval, sign test, half-width."""
    cells = sorted(ratios_by_cell) if cells is None else [c for c in cells if c in ratios_by_cell]
    strata = [[r for _, r in ratios_by_cell[c]] for c in cells]
    pooled = [x for s in strata for x in s]
    if not pooled:
        return None
    interval = bootstrap_median(strata)
    above, below, p = sign_test(pooled)
    return {"n": len(pooled), "median": interval[0], "low": interval[1], "high": interval[2],
            "above": above, "below": below, "p": p, "halfwidth": halfwidth(interval),
            "verdict": verdict(interval, len(pooled), p)}


def goal_verdict(summary, bound, lower=False, beyond=None):
    """Whether a paired ratio meets a goal of at least (or, lower, at most) bound.

    met: the whole 95% interval lies on the goal's side of bound (with beyond, the median reaches bound and
    the interval lies wholly past beyond, e.g. "at least 1.05 with the interval above 1"); missed: the whole
    interval lies short of bound; open: the interval holds bound, so the pairs cannot tell. Returns one of
    "met", "missed", "open", or "no pairs".
    """
    if summary is None:
        return "no pairs"
    if summary.get("n", 0) < MIN_PAIRS:
        return "too few pairs"
    centre, lo, hi = summary["median"], summary["low"], summary["high"]

    def good(x):
        return x <= bound if lower else x >= bound

    if not good(lo if lower else hi):  # even the interval's best end falls short
        return "missed"
    if beyond is None:
        return "met" if good(hi if lower else lo) else "open"
    past = hi < beyond if lower else lo > beyond
    return "met" if good(centre) and past else "open"
