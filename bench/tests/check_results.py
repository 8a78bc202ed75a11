#!/usr/bin/env python3
"""Checks a results directory of bench/run: every row carries the machine's state, and a summary row its interval.

  bench/tests/check_results.py DIR     (scripts/test.sh runs it on the smoke run's results)
"""

import csv
import os
import sys

STATE = ["load1_before", "load1_after", "steal_pct", "mhz_before", "mhz_after", "disturbed"]


def check(outdir):
    problems = []
    with open(os.path.join(outdir, "raw.csv")) as fh:
        reader = csv.DictReader(fh)
        missing = [c for c in STATE if c not in (reader.fieldnames or [])]
        if missing:
            return [f"raw.csv lacks the columns {', '.join(missing)}"]
        rows = list(reader)
    if not rows:
        problems.append("raw.csv holds no measurement")
    for r in rows:
        # The frequency is not readable on every machine; load, steal and the mark always are.
        empty = [c for c in ("load1_before", "load1_after", "steal_pct", "disturbed") if r[c] == ""]
        if empty:
            problems.append(f"{r['net']} {r['proto']} {r['tool']} {r['direction']}: no {', '.join(empty)}")
    with open(os.path.join(outdir, "summary.csv")) as fh:
        summary = list(csv.DictReader(fh))
    with_interval = [s for s in summary if s["ci_low"] and s["ci_high"] and s["median_ratio"]
                     and float(s["ci_low"]) <= float(s["median_ratio"]) <= float(s["ci_high"])]
    if not with_interval:
        problems.append("no summary row has its interval")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = check(sys.argv[1])
    for p in problems:
        print("check_results:", p, file=sys.stderr)
    if not problems:
        print(f"check_results: {sys.argv[1]} carries the machine's state and its intervals")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
