"""The mesh's schedule and record (deploy/ansible/filter_plugins/thruvex_mesh.py)."""

import itertools
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "deploy" / "ansible" / "filter_plugins"))

from thruvex_mesh import thruvex_mesh, thruvex_rounds, thruvex_runs  # noqa: E402


def pairs_of(rounds):
    return [[(p["client"], p["server"]) for p in r["pairs"]] for r in rounds]


class Rounds(unittest.TestCase):
    def test_four_hosts(self):
        rounds = thruvex_rounds(["a", "b", "c", "d"])
        self.assertEqual(pairs_of(rounds), [[("a", "d"), ("b", "c")], [("c", "a"), ("d", "b")], [("a", "b"), ("c", "d")]])
        self.assertEqual([r["resting"] for r in rounds], [[], [], []])

    def test_three_hosts_one_resting_per_round(self):
        rounds = thruvex_rounds(["a", "b", "c"])
        self.assertEqual(pairs_of(rounds), [[("b", "c")], [("c", "a")], [("a", "b")]])
        self.assertEqual([r["resting"] for r in rounds], [["a"], ["b"], ["c"]])

    def test_too_few_hosts(self):
        self.assertEqual(thruvex_rounds([]), [])
        self.assertEqual(thruvex_rounds(["a"]), [{"pairs": [], "resting": ["a"]}])

    def test_a_host_named_twice_is_refused(self):
        with self.assertRaises(ValueError):
            thruvex_rounds(["a", "b", "a"])

    def test_every_pair_once_and_no_host_twice_in_a_round(self):
        for n in range(2, 15):
            with self.subTest(hosts=n):
                hosts = [f"h{i}" for i in range(n)]
                rounds = thruvex_rounds(hosts)
                self.assertEqual(len(rounds), n - 1 if n % 2 == 0 else n)
                seen = []
                for r in rounds:
                    here = [h for p in r["pairs"] for h in (p["client"], p["server"])] + r["resting"]
                    self.assertEqual(sorted(here), sorted(hosts))
                    self.assertLessEqual(len(r["resting"]), 1)
                    seen += [frozenset((p["client"], p["server"])) for p in r["pairs"]]
                self.assertEqual(sorted(map(sorted, seen)), sorted(map(sorted, itertools.combinations(hosts, 2))))
                clients = [p["client"] for r in rounds for p in r["pairs"]]
                counts = [clients.count(h) for h in hosts]
                self.assertLessEqual(max(counts) - min(counts), 1)

    def test_runs_repeat_the_rounds_per_protocol(self):
        runs = thruvex_runs(thruvex_rounds(["a", "b"]), ["tcp", "udp"])
        self.assertEqual(
            runs,
            [
                {"protocol": "tcp", "round": 1, "pairs": [{"client": "a", "server": "b"}], "resting": []},
                {"protocol": "udp", "round": 1, "pairs": [{"client": "a", "server": "b"}], "resting": []},
            ],
        )


class Record(unittest.TestCase):
    def test_files_reasons_and_completeness(self):
        runs = thruvex_runs(thruvex_rounds(["a", "b", "c"]), ["tcp"])
        hostvars = [
            {"thruvex_mesh_address": "198.18.1.1", "thruvex_mesh_results": {
                "tcp a b": {"file": "a_b_tcp.txt", "missing": None, "errors": None}}},
            {"thruvex_mesh_address": "198.18.1.2", "thruvex_mesh_results": {
                "tcp b c": {"file": "b_c_tcp.txt", "missing": None, "errors": "recv(): Connection timed out"}}},
            {"thruvex_mesh_address": "198.18.1.3", "thruvex_problem": "unreachable: no route"},
        ]
        record = thruvex_mesh(runs, ["a", "b", "c"], hostvars, "8k")
        self.assertEqual(record["hosts"][2], {"name": "c", "address": "198.18.1.3", "problem": "unreachable: no route"})
        self.assertEqual(record["block"], "8k")
        self.assertEqual(record["protocols"], ["tcp"])
        by_pair = {(p["client"], p["server"]): p for p in record["pairs"]}
        self.assertEqual(by_pair[("a", "b")]["file"], "a_b_tcp.txt")
        self.assertEqual(by_pair[("b", "c")]["errors"], "recv(): Connection timed out")
        self.assertEqual(by_pair[("c", "a")]["file"], None)
        self.assertEqual(by_pair[("c", "a")]["missing"], "client c: unreachable: no route")
        self.assertFalse(record["complete"])

    def test_a_pair_without_any_word_is_missing(self):
        runs = thruvex_runs(thruvex_rounds(["a", "b"]), ["udp"])
        record = thruvex_mesh(runs, ["a", "b"], [{}, {}], "")
        self.assertEqual(record["pairs"][0]["missing"], "no result came back from client a")
        self.assertIsNone(record["block"])
        self.assertFalse(record["complete"])


if __name__ == "__main__":
    unittest.main()
