"""Tests of joining the results of runs made at once, each of its own series (bench/run --merge)."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from thruvex_bench import tables  # noqa: E402


def rows(net, proto, load, n=2):
    """n pairs of thruvex and bare at 8k, both directions, with the machine's state."""
    out = []
    for rep in range(n):
        pair = f"8k:thruvex/bare:{rep}"
        for order, (tool, mibs) in enumerate((("thruvex", 100 + rep), ("bare", 90 + rep)), 1):
            for d in ("tx", "rx"):
                r = dict.fromkeys(tables.FIELDS, "")
                r.update({"net": net, "proto": proto, "tool": tool, "size": "8192", "direction": d,
                          "rep": str(rep), "pair": pair, "order": str(order), "mibs": str(mibs),
                          "load1_before": str(load), "load1_after": str(load + 1), "steal_pct": "0.1",
                          "sent_dps": "12800", "recv_dps": "12700", "loss_pct": "0.78",
                          "mhz_before": "", "mhz_after": "", "disturbed": ""})
                out.append(r)
    return out


def meta(cores, date, **kw):
    m = {"date": date, "commit": "abc123", "machine": "AMD EPYC, 15 CPUs, Linux 6.1", "kernel": "6.1",
         "sizes": [8192], "peer_seconds": 6, "reps": 6, "max_reps": 12, "target_halfwidth": 0.05, "max_load": 12,
         "max_steal": 2, "include_disturbed": False, "pair_design": "back to back", "cores": cores,
         "command": f"bench/run --cores {cores[0]},{cores[1]}", "minutes": 40.0, "finished": True,
         "loadavg_at_start": "0.5 0.4 0.3 1/100 7", "failures": [], "settings": {"net.core.rmem_max": "212992"},
         "state": {"stale": True}}
    m.update(kw)
    return m


class Merge(unittest.TestCase):
    def test_three_series_become_one_result(self):
        parts = [(rows("loopback", "tcp", 2), meta([12, 13], "2026-12-22 17:42 UTC")),
                 (rows("loopback", "udp", 5), meta([8, 9], "2026-12-22 17:41 UTC", minutes=55.5, finished=False,
                                                   failures=["loopback udp iperf3 1024 rep 0 (attempt 1): busy"])),
                 (rows("netns", "tcp", 3), meta([4, 5], "2026-12-22 17:43 UTC"))]
        got, m, why = tables.merge(parts)
        self.assertIsNone(why)
        self.assertEqual(len(got), 3 * 8)
        self.assertEqual([s["series"] for s in m["series"]], [["tcp on loopback"], ["udp on loopback"],
                                                               ["tcp on netns"]])
        self.assertEqual([s["cores"] for s in m["series"]], [[12, 13], [8, 9], [4, 5]])
        self.assertEqual(m["series"][1]["failures"], ["loopback udp iperf3 1024 rep 0 (attempt 1): busy"])
        self.assertEqual(m["failures"], ["loopback udp iperf3 1024 rep 0 (attempt 1): busy"])
        self.assertFalse(m["finished"])            # one run stopped at its time limit
        self.assertEqual(m["date"], "2026-12-22 17:41 UTC")
        self.assertEqual(m["minutes"], 55.5)
        self.assertNotIn("cores", m)               # no single pair of cores holds for the whole result
        self.assertEqual(m["state"]["load_min"], 2.0)   # taken again over every row
        self.assertEqual(m["state"]["load_max"], 6.0)
        self.assertEqual(m["state"]["measurements"], 3 * 4)
        with tempfile.TemporaryDirectory() as out:
            tables.write_outputs(got, out, m)
            with open(os.path.join(out, "results.md")) as fh:
                text = fh.read()
        self.assertIn("The series ran as 3 runs, each on cores of its own (tcp on loopback: server on core 12, "
                      "client on core 13, from 2026-12-22 17:42 UTC for 40.0 min; udp on loopback: server on "
                      "core 8", text)
        self.assertIn("udp on loopback 0.5 0.4 0.3 1/100 7", text)
        self.assertIn("## UDP on loopback: paired ratios", text)
        self.assertIn("## TCP on netns: paired ratios", text)

    def test_refused(self):
        tcp = rows("loopback", "tcp", 1)
        cases = [
            ("one result", [(tcp, meta([12, 13], "d"))], "two results directories at least"),
            ("a series twice", [(tcp, meta([12, 13], "d")), (rows("loopback", "tcp", 1), meta([8, 9], "d"))],
             "tcp on loopback is in result 1 and result 2"),
            ("another commit", [(tcp, meta([12, 13], "d")), (rows("netns", "tcp", 1), meta([8, 9], "d", commit="x"))],
             "result 2 differs from the first in commit"),
            ("other rules", [(tcp, meta([12, 13], "d")), (rows("netns", "tcp", 1), meta([8, 9], "d", max_load=3))],
             "result 2 differs from the first in max_load"),
            ("an experiment", [(tcp, meta([12, 13], "d")),
                               (rows("loopback", "udp", 1), meta([8, 9], "d", experiment="nodelay"))],
             "result 2 is the experiment nodelay"),
        ]
        for name, parts, reason in cases:
            with self.subTest(name):
                got, m, why = tables.merge(parts)
                self.assertIsNone(got)
                self.assertIsNone(m)
                self.assertIn(reason, why)


if __name__ == "__main__":
    unittest.main()
