"""Tests of bench/thruvex_bench/stats.py on fixed samples whose answers are known."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from thruvex_bench import stats  # noqa: E402


def row(tool, mibs, pair="", rep=0, size=8192, direction="tx", disturbed=""):
    return {"net": "loopback", "proto": "tcp", "tool": tool, "size": str(size), "direction": direction,
            "rep": str(rep), "mibs": str(mibs), "pair": pair, "disturbed": disturbed}


class SignTest(unittest.TestCase):
    def test_known_values(self):
        cases = [
            # ratios, (above, below, two-sided p)
            ([1.1] * 9 + [0.9], (9, 1, 0.021484375)),        # 2 * 11 / 1024
            ([1.1] * 10, (10, 0, 0.001953125)),              # 2 / 1024
            ([1.1] * 5 + [0.9] * 5, (5, 5, 1.0)),
            ([1.2, 0.8, 1.0, 1.0], (1, 1, 1.0)),             # ties left out
            ([1.0, 1.0], (0, 0, 1.0)),
            ([], (0, 0, 1.0)),
            ([0.9] * 6 + [1.1] * 2, (2, 6, 0.2890625)),      # 2 * 37 / 256
        ]
        for ratios, (above, below, p) in cases:
            with self.subTest(ratios=ratios):
                got = stats.sign_test(ratios)
                self.assertEqual(got[:2], (above, below))
                self.assertAlmostEqual(got[2], p, places=12)

    def test_rounded_value_of_nine_in_ten(self):
        self.assertEqual(round(stats.sign_test([1.05] * 9 + [0.95])[2], 4), 0.0215)


class Bootstrap(unittest.TestCase):
    def test_constant_sample_is_that_constant(self):
        self.assertEqual(stats.bootstrap_median([[0.97] * 12]), (0.97, 0.97, 0.97))
        self.assertEqual(stats.bootstrap_median([[1.25]]), (1.25, 1.25, 1.25))

    def test_constant_strata_keep_their_shares(self):
        # Every resample draws 3 values of 1.0 and 2 of 2.0: the median is always 1.0.
        self.assertEqual(stats.bootstrap_median([[1.0, 1.0, 1.0], [2.0, 2.0]]), (1.0, 1.0, 1.0))

    def test_empty(self):
        self.assertIsNone(stats.bootstrap_median([]))
        self.assertIsNone(stats.bootstrap_median([[], []]))

    def test_interval_holds_the_median_and_lies_in_the_sample(self):
        sample = [0.8, 0.9, 0.95, 1.0, 1.02, 1.05, 1.1, 1.2, 1.3, 1.5]
        centre, lo, hi = stats.bootstrap_median([sample])
        self.assertAlmostEqual(centre, 1.035)
        self.assertLessEqual(lo, centre)
        self.assertGreaterEqual(hi, centre)
        self.assertGreaterEqual(lo, 0.8)
        self.assertLessEqual(hi, 1.5)
        self.assertLess(lo, 1.0)  # a spread this wide cannot exclude 1

    def test_fixed_seed_gives_the_same_interval(self):
        sample = [0.7, 1.3, 0.9, 1.1, 1.0, 0.85, 1.4]
        self.assertEqual(stats.bootstrap_median([sample]), stats.bootstrap_median([list(sample)]))

    def test_clearly_separated_sample_excludes_one(self):
        sample = [1.10, 1.12, 1.08, 1.11, 1.09, 1.13, 1.10, 1.07, 1.12, 1.11]
        interval = stats.bootstrap_median([sample])
        self.assertGreater(interval[1], 1.0)
        self.assertEqual(stats.verdict(interval), "ahead")


class Verdict(unittest.TestCase):
    def test_cases(self):
        cases = [((1.1, 1.05, 1.2), "ahead"), ((0.9, 0.85, 0.95), "behind"),
                 ((0.94, 0.84, 1.04), "level within the noise"), ((1.0, 1.0, 1.0), "level within the noise"),
                 (None, "")]
        for interval, want in cases:
            with self.subTest(interval=interval):
                self.assertEqual(stats.verdict(interval), want)

    def test_sign_test_must_agree(self):
        self.assertEqual(stats.verdict((1.09, 1.01, 1.25), 30, 0.0987), "level within the noise")
        self.assertEqual(stats.verdict((1.09, 1.01, 1.25), 30, 0.0428), "ahead")

    def test_too_few_pairs_say_nothing(self):
        self.assertEqual(stats.verdict((1.2, 1.1, 1.3), 5), "too few pairs")
        self.assertEqual(stats.verdict((1.2, 1.1, 1.3), 6), "ahead")
        by_cell = {("loopback", "tcp", 8192, "tx"): [("a", 1.5)]}
        self.assertEqual(stats.comparison(by_cell)["verdict"], "too few pairs")

    def test_halfwidth(self):
        self.assertAlmostEqual(stats.halfwidth((1.0, 0.95, 1.02)), 0.05)
        self.assertAlmostEqual(stats.halfwidth((2.0, 1.9, 2.3)), 0.15)
        self.assertIsNone(stats.halfwidth(None))


class Pairing(unittest.TestCase):
    def test_pairs_by_id_and_drops_incomplete_ones(self):
        rows = [row("thruvex", 110, "p1"), row("iperf3", 100, "p1"),
                row("iperf3", 50, "p2"), row("thruvex", 100, "p2"),
                row("thruvex", 999, "p3"),                        # its peer failed: no pair
                row("nuttcp", 80, "p1")]                          # another comparison
        got = stats.pair_ratios(rows, "thruvex", "iperf3")
        self.assertEqual(list(got), [("loopback", "tcp", 8192, "tx")])
        self.assertEqual(got[("loopback", "tcp", 8192, "tx")], [("p1", 1.1), ("p2", 2.0)])

    def test_cells_apart(self):
        rows = [row("thruvex", 100, "a", size=1024), row("bare", 200, "a", size=1024),
                row("thruvex", 300, "b", size=1024, direction="rx"), row("bare", 100, "b", size=1024, direction="rx")]
        got = stats.pair_ratios(rows, "thruvex", "bare")
        self.assertEqual(got, {("loopback", "tcp", 1024, "tx"): [("a", 0.5)],
                               ("loopback", "tcp", 1024, "rx"): [("b", 3.0)]})

    def test_older_runs_pair_by_repetition(self):
        rows = [row("thruvex", 90, rep=0), row("bare", 100, rep=0), row("thruvex", 120, rep=1), row("bare", 100, rep=1)]
        got = stats.pair_ratios(rows, "thruvex", "bare")[("loopback", "tcp", 8192, "tx")]
        self.assertEqual(got, [("rep0", 0.9), ("rep1", 1.2)])

    def test_quiet_only_leaves_out_disturbed_pairs(self):
        rows = [row("thruvex", 100, "p1"), row("bare", 100, "p1", disturbed="1"),
                row("thruvex", 120, "p2", disturbed="0"), row("bare", 100, "p2")]
        self.assertEqual(stats.pair_ratios(rows, "thruvex", "bare", quiet_only=True),
                         {("loopback", "tcp", 8192, "tx"): [("p2", 1.2)]})
        self.assertEqual(len(stats.pair_ratios(rows, "thruvex", "bare")[("loopback", "tcp", 8192, "tx")]), 2)

    def test_ratio_of_another_field_skips_empty_values(self):
        cpu = "receiver_s_per_gib"
        rows = [dict(row("thruvex", 100, "p1"), **{cpu: "0.8"}), dict(row("iperf3", 50, "p1"), **{cpu: "1.0"}),
                dict(row("thruvex", 100, "p2"), **{cpu: ""}), dict(row("iperf3", 50, "p2"), **{cpu: "1.0"})]
        self.assertEqual(stats.pair_ratios(rows, "thruvex", "iperf3", field="receiver_s_per_gib"),
                         {("loopback", "tcp", 8192, "tx"): [("p1", 0.8)]})

    def test_a_pair_with_a_zero_figure_is_left_out(self):
        cases = [
            # thruvex and iperf3 of pair p2 (p1 is 110 and 100), the ratios kept
            (("50", "100"), [("p1", 1.1), ("p2", 0.5)]),
            (("100", "0"), [("p1", 1.1)]),
            (("0", "100"), [("p1", 1.1)]),
            (("0.0", "0.000"), [("p1", 1.1)]),
            (("-1", "100"), [("p1", 1.1)]),
        ]
        for (first, second), want in cases:
            with self.subTest(first=first, second=second):
                rows = [row("thruvex", 110, "p1"), row("iperf3", 100, "p1"),
                        row("thruvex", first, "p2"), row("iperf3", second, "p2")]
                self.assertEqual(stats.pair_ratios(rows, "thruvex", "iperf3"), {("loopback", "tcp", 8192, "tx"): want})

    def test_a_zero_figure_of_another_field_leaves_its_pair_out(self):
        cpu = "receiver_s_per_gib"
        rows = [dict(row("thruvex", 100, "p1"), **{cpu: "0.8"}), dict(row("iperf3", 50, "p1"), **{cpu: "1.0"}),
                dict(row("thruvex", 100, "p2"), **{cpu: "0.9"}), dict(row("iperf3", 50, "p2"), **{cpu: "0"})]
        self.assertEqual(stats.pair_ratios(rows, "thruvex", "iperf3", field=cpu),
                         {("loopback", "tcp", 8192, "tx"): [("p1", 0.8)]})

    def test_comparison_over_cells(self):
        by_cell = {("loopback", "udp", 1024, "tx"): [("a", 1.1)] * 9 + [("b", 0.9)],
                   ("loopback", "udp", 2048, "tx"): [("c", 1.0)] * 4}
        got = stats.comparison(by_cell, [("loopback", "udp", 1024, "tx")])
        self.assertEqual((got["n"], got["above"], got["below"]), (10, 9, 1))
        self.assertAlmostEqual(got["p"], 0.021484375)
        self.assertEqual(stats.comparison(by_cell)["n"], 14)
        self.assertIsNone(stats.comparison(by_cell, [("netns", "tcp", 1024, "tx")]))


if __name__ == "__main__":
    unittest.main()
