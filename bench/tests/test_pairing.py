"""Tests of pairing one thruvex build against another: the command lines, the goals and the tables."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from thruvex_bench import machine, measure, run, stats, tables  # noqa: E402


def summary(median, low, high, n=12):
    return {"n": n, "median": median, "low": low, "high": high, "above": 0, "below": 0, "p": 1.0}


class GoalVerdict(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (median, low, high), bound, lower, beyond, verdict
            ((1.10, 1.02, 1.20), 1.0, False, None, "met"),
            ((1.00, 1.00, 1.01), 1.0, False, None, "met"),       # the bound itself is reached
            ((1.01, 0.98, 1.05), 1.0, False, None, "open"),
            ((0.86, 0.84, 0.87), 1.0, False, None, "missed"),
            ((0.90, 0.80, 1.00), 1.0, False, None, "open"),      # the interval's best end reaches it
            ((1.07, 1.02, 1.10), 1.05, False, 1.0, "met"),       # at least 1.05, the interval above 1
            ((1.07, 1.00, 1.10), 1.05, False, 1.0, "open"),      # the interval touches 1
            ((1.04, 1.02, 1.08), 1.05, False, 1.0, "open"),      # the median short of 1.05
            ((1.02, 1.01, 1.04), 1.05, False, 1.0, "missed"),
            ((0.71, 0.70, 0.73), 1.0, True, None, "met"),        # at most 1: a cheaper receiver
            ((1.02, 0.98, 1.06), 1.0, True, None, "open"),
            ((1.30, 1.10, 1.50), 1.0, True, None, "missed"),
            ((2.40, 2.10, 2.60), 2.0, True, None, "missed"),     # more than doubled
            ((4.10, 3.90, 4.30), 3.0, False, None, "met"),
            ((2.90, 2.70, 3.10), 3.0, False, None, "open"),
        ]
        for (m, lo, hi), bound, lower, beyond, want in cases:
            with self.subTest(interval=(m, lo, hi), bound=bound, lower=lower, beyond=beyond):
                self.assertEqual(stats.goal_verdict(summary(m, lo, hi), bound, lower, beyond), want)

    def test_no_pairs_or_too_few(self):
        self.assertEqual(stats.goal_verdict(None, 1.0), "no pairs")
        # One pair's interval is that pair's ratio alone: it says nothing against a goal.
        self.assertEqual(stats.goal_verdict(summary(1.2, 1.2, 1.2, n=1), 1.0), "too few pairs")
        self.assertEqual(stats.goal_verdict(summary(1.2, 1.1, 1.3, n=5), 1.0), "too few pairs")
        self.assertEqual(stats.goal_verdict(summary(1.2, 1.1, 1.3, n=6), 1.0), "met")


class CommandLines(unittest.TestCase):
    def test_both_ends_get_the_changed_builds_options(self):
        cases = [
            ("udp", [], 1024,
             ["stdbuf", "-oL", "B", "-s", "-u", "-h", "127.0.0.1", "-p", "40000"],
             ["B", "-u", "-K", "-b", "1024", "-h", "127.0.0.2", "-p", "40000", "127.0.0.1"]),
            ("udp", ["-g"], 32767,
             ["stdbuf", "-oL", "B", "-s", "-u", "-g", "-h", "127.0.0.1", "-p", "40000"],
             ["B", "-u", "-g", "-K", "-b", "32767", "-h", "127.0.0.2", "-p", "40000", "127.0.0.1"]),
            ("tcp", [], 8192,
             ["stdbuf", "-oL", "B", "-s", "-t", "-h", "127.0.0.1", "-p", "40000"],
             ["B", "-t", "-K", "-b", "8192", "-p", "40000", "127.0.0.1"]),
        ]
        for proto, extra, size, server, client in cases:
            with self.subTest(proto=proto, extra=extra):
                got = measure.thruvex_argv("B", proto, extra, size, 40000, "127.0.0.1", "127.0.0.2")
                self.assertEqual(got, (server, client))

    def test_only_the_changed_build_gets_them(self):
        class Args:
            cores = (12, 13)
            peer_seconds = 6
            build = "/b/main"
            alt_build = "/b/alt"
            alt_args = "-g  -w 256k"

        env = measure.Env(Args(), "loopback")
        self.assertEqual((env.binary("thruvex"), env.options("thruvex")), ("/b/main/thruvex", []))
        self.assertEqual((env.binary("thruvex-alt"), env.options("thruvex-alt")),
                         ("/b/alt/thruvex", ["-g", "-w", "256k"]))


class ChoosePairs(unittest.TestCase):
    def test_cases(self):
        tools = {"thruvex", "thruvex-alt", "iperf3", "iperf3-w128k", "bare"}
        cases = [
            # tools, --pairs, UDP comparisons, TCP comparisons, unknown
            ({"thruvex", "thruvex-alt"}, None, [("thruvex-alt", "thruvex")], [("thruvex-alt", "thruvex")], []),
            ({"thruvex", "iperf3", "thruvex-alt"}, None,
             [("thruvex", "iperf3"), ("thruvex-alt", "thruvex"), ("thruvex-alt", "iperf3")],
             [("thruvex", "iperf3"), ("thruvex-alt", "thruvex")], []),
            (tools, "thruvex/iperf3-w128k,thruvex-alt/iperf3",
             [("thruvex", "iperf3-w128k"), ("thruvex-alt", "iperf3")], [], []),
            (tools, "thruvex/nope,iperf3", [], [], ["thruvex/nope", "iperf3"]),
            ({"thruvex"}, "thruvex/iperf3", [], [], []),  # a comparison whose tools are not measured
        ]
        for tools_, wanted, udp, tcp, unknown in cases:
            with self.subTest(tools=sorted(tools_), wanted=wanted):
                pairs, bad = run.choose_pairs(tools_, wanted)
                self.assertEqual((pairs["udp"], pairs["tcp"], bad), (udp, tcp, unknown))


class BuildCommit(unittest.TestCase):
    def test_source_tree_from_the_cmake_cache(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertIsNone(machine.build_source(d))
            self.assertEqual(machine.build_commit(d), "unknown")
            with open(os.path.join(d, "CMakeCache.txt"), "w") as fh:
                fh.write("# comment\nCMAKE_BUILD_TYPE:STRING=Release\nCMAKE_HOME_DIRECTORY:INTERNAL=/work/src\n")
            self.assertEqual(machine.build_source(d), "/work/src")


def udp_rows(n=6):
    """n pairs of thruvex-alt against thruvex at 1k Tx: alt sends 4 times the datagrams, its receiver
    needs 1.5 times the CPU per GiB; and n pairs of thruvex-alt against iperf3, alt 0.9 of it."""
    out = []
    for rep in range(n):
        for second, ratio in (("thruvex", 4.0), ("iperf3", 0.9)):
            pair = f"1k:thruvex-alt/{second}:{rep}"
            base = 100.0 + rep
            for tool, mibs, cpu in (("thruvex-alt", base * ratio, 1.5), (second, base, 1.0)):
                r = dict.fromkeys(tables.FIELDS, "")
                r.update({"net": "loopback", "proto": "udp", "tool": tool, "size": "1024", "direction": "tx",
                          "rep": str(rep), "pair": pair, "order": "1", "mibs": str(mibs),
                          "sent_dps": str(mibs * 1024), "recv_dps": str(mibs * 1024),
                          "receiver_s_per_gib": str(cpu * (1 + rep / 100.0) if tool != second else cpu),
                          "disturbed": ""})
                out.append(r)
    return out


class ChangedBuildTables(unittest.TestCase):
    def test_ratios_of_datagrams_and_cpu_and_the_goals(self):
        rows = udp_rows()
        meta = {"date": "d", "machine": "m", "cores": [12, 13], "reps": 6, "include_disturbed": False,
                "experiment": "udp-batch", "about": "a", "alt_build": "/b/alt", "alt_args": "-g",
                "build_commit": "aaa", "alt_build_commit": "bbb",
                "goals": [
                    {"text": "batch 3x", "first": "thruvex-alt", "second": "thruvex", "field": "sent_dps",
                     "size": 1024, "direction": "tx", "bound": 3.0},
                    {"text": "level with iperf3", "first": "thruvex-alt", "second": "iperf3", "field": "mibs",
                     "size": "each", "direction": None, "bound": 1.0},
                    {"text": "cpu at most 2x", "first": "thruvex-alt", "second": "thruvex",
                     "field": "receiver_s_per_gib", "size": "all", "direction": "both", "bound": 2.0,
                     "lower": True},
                    {"text": "cpu at most 1x", "first": "thruvex-alt", "second": "thruvex",
                     "field": "receiver_s_per_gib", "size": "all", "direction": "both", "bound": 1.0,
                     "lower": True},
                ]}
        with tempfile.TemporaryDirectory() as d:
            tables.write_outputs(rows, d, meta, short=True)
            with open(os.path.join(d, "results.md")) as fh:
                md = fh.read()
            with open(os.path.join(d, "summary-fields.csv")) as fh:
                fields = fh.read().splitlines()
        self.assertIn("thruvex: the build of commit aaa (--build); thruvex-alt: the build of commit bbb "
                      "(--alt-build) with `-g` on both ends.", md)
        self.assertIn("## UDP on loopback: datagrams sent per second, paired ratios", md)
        self.assertIn("| 1k | Tx | 4.000 [4.000, 4.000] 6/0 p=0.0312 | 0.900 [0.900, 0.900] 0/6 p=0.0312 |", md)
        self.assertIn("- batch 3x: **met**", md)
        self.assertIn("- level with iperf3: **missed**\n  - 1k Tx: missed, 0.900 [0.900, 0.900] 0/6 p=0.0312", md)
        self.assertIn("- cpu at most 2x: **met**", md)
        self.assertIn("- cpu at most 1x: **missed**", md)
        self.assertEqual(fields[0], "field," + ",".join(tables.SUMMARY_FIELDS))
        self.assertIn("sent_dps,loopback,udp,thruvex-alt,thruvex,1024,tx,6,0,4.0000,4.0000,4.0000,0.0,6,0,0.03125,"
                      "ahead", fields)


if __name__ == "__main__":
    unittest.main()
