"""bench/run's package: measure (the tools' processes), machine (the machine's state), stats (pairs, intervals,
sign test), tables (summary, results.md, plots), experiments (named side experiments) and run (the schedule)."""
