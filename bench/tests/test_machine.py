"""Tests of the marks bench/run puts on measurements taken while other work ran (thruvex_bench/machine.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from thruvex_bench import machine  # noqa: E402


def snap(load, steal12, total12, all_ticks=(0, 0, 0), mhz=2400.0):
    s = machine.Snapshot.__new__(machine.Snapshot)
    s.cores = [12]
    s.load = load
    s.times = {12: (steal12, total12, 0), "all": all_ticks}
    s.mhz = mhz
    return s


class Marks(unittest.TestCase):
    def test_cases(self):
        # before, after, steal %, disturbed (bounds: 2% steal, load 3)
        cases = [
            ("quiet", snap(0.5, 0, 1000), snap(2.1, 10, 2000), 1.0, 0),
            ("steal over its bound", snap(0.5, 0, 1000), snap(2.0, 30, 2000), 3.0, 1),
            ("load over its bound after", snap(0.5, 0, 1000), snap(3.5, 0, 2000), 0.0, 1),
            ("load over its bound before", snap(4.0, 0, 1000), snap(2.0, 0, 2000), 0.0, 1),
            ("at the bounds", snap(3.0, 0, 1000), snap(3.0, 20, 2000), 2.0, 0),
        ]
        for name, before, after, steal, marked in cases:
            with self.subTest(name):
                got = machine.state(before, after, max_steal=2.0, max_load=3.0)
                self.assertEqual(got["steal_pct"], steal)
                self.assertEqual(got["disturbed"], marked)
                self.assertEqual(sorted(got), sorted(machine.STATE_FIELDS))

    def test_whole_machine_and_unreadable_values(self):
        before = snap(None, 0, 0, all_ticks=(0, 10000, 4000), mhz=None)
        after = snap(None, 0, 0, all_ticks=(100, 20000, 6000), mhz=None)
        got = machine.state(before, after, 2.0, 3.0)
        # 10000 ticks: 100 stolen, 2000 idle, so 80% busy; nothing known of the measuring core or the load.
        self.assertEqual((got["steal_pct_all"], got["busy_pct_all"]), (1.0, 80.0))
        self.assertEqual((got["steal_pct"], got["load1_before"], got["mhz_after"], got["disturbed"]), ("", "", "", 0))


if __name__ == "__main__":
    unittest.main()
