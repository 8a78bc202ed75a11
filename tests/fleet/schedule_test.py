"""The mesh's schedule and record (deploy/ansible/filter_plugins/thruvex_mesh.py)."""

import itertools
import pathlib
import sys
import unittest

ANSIBLE = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "ansible"
sys.path.insert(0, str(ANSIBLE / "filter_plugins"))

try:  # Ansible's own templating and YAML, where ansible-core is installed
    import jinja2.nativetypes
    import yaml
except ImportError:
    jinja2 = yaml = None

from thruvex_mesh import (  # noqa: E402
    FilterModule,
    thruvex_client_argv,
    thruvex_mesh,
    thruvex_name_problem,
    thruvex_result_file,
    thruvex_rounds,
    thruvex_runs,
    thruvex_stale_files,
)

SLASH = "its inventory name holds '/', which would put its result files outside thruvex_results"
DASH = "its inventory name begins with '-', which would read as an option in a result file's name"
DOT = "its inventory name begins with '.', which would make its result files hidden"
CONTROL = "its inventory name holds a control character"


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

    def test_complete_only_without_errors(self):
        runs = thruvex_runs(thruvex_rounds(["a", "b"]), ["tcp"])
        cases = [
            # what client a recorded, complete
            ({"file": "a_b_tcp.txt", "missing": None, "errors": None}, True),
            ({"file": "a_b_tcp.txt", "missing": None, "errors": "recv(): Connection reset by peer"}, False),
            ({"file": None, "missing": "connect(): Connection refused", "errors": None}, False),
        ]
        for got, complete in cases:
            with self.subTest(got=got):
                hostvars = [{"thruvex_mesh_results": {"tcp a b": got}}, {}]
                record = thruvex_mesh(runs, ["a", "b"], hostvars, "8k")
                self.assertEqual(record["pairs"][0]["errors"], got["errors"])
                self.assertIs(record["complete"], complete)


class Names(unittest.TestCase):
    def test_names_that_can_name_a_file(self):
        cases = [
            ("host1", ""),
            ("rack1-a", ""),
            ("a.b..c", ""),
            ("198.18.1.1", ""),
            ("h\u00e9te", ""),
            ("-s", DASH),
            ("--", DASH),
            ("../x", SLASH),
            ("a/../../b", SLASH),
            ("/etc", SLASH),
            ("..", DOT),
            (".hidden", DOT),
            ("a\x1b[2Jb", CONTROL),
            ("a\nb", CONTROL),
            ("a\tb", CONTROL),
            ("a\x7fb", CONTROL),
            ("a\u009bb", CONTROL),
            ("", "its inventory name is empty"),
        ]
        for name, problem in cases:
            with self.subTest(name=name):
                self.assertEqual(thruvex_name_problem(name), problem)

    def test_result_files(self):
        cases = [
            ("host1", "host4", "tcp", "host1_host4_tcp.txt"),
            ("rack1-a", "rack2-b", "udp", "rack1-a_rack2-b_udp.txt"),
            ("-s", "host4", "tcp", None),
            ("host1", "../x", "tcp", None),
            ("host1", "a\x1bb", "udp", None),
        ]
        for client, server, protocol, name in cases:
            with self.subTest(client=client, server=server):
                self.assertEqual(thruvex_result_file({"client": client, "server": server}, protocol), name)

    def test_a_host_whose_name_is_not_safe_sits_out(self):
        # What mesh.yml records for the hosts "-s" and "../x": their problem,
        # so that their pairs are missing with it.
        names = ["host1", "-s", "../x"]
        runs = thruvex_runs(thruvex_rounds(names), ["tcp"])
        hostvars = [
            {"thruvex_mesh_address": "198.18.1.1"},
            {"thruvex_mesh_address": "-s", "thruvex_problem": thruvex_name_problem("-s")},
            {"thruvex_mesh_address": "198.18.1.3", "thruvex_problem": thruvex_name_problem("../x")},
        ]
        record = thruvex_mesh(runs, names, hostvars, "8k")
        self.assertEqual(
            [(p["client"], p["server"], p["file"], p["missing"]) for p in record["pairs"]],
            [
                ("-s", "../x", None, "client -s: " + DASH),
                ("../x", "host1", None, "client ../x: " + SLASH),
                ("host1", "-s", None, "server -s: " + DASH),
            ],
        )
        self.assertFalse(record["complete"])
        # No earlier output of theirs is removed: no file can be theirs.
        self.assertEqual(thruvex_stale_files(record), [])

    def test_stale_files_are_those_of_the_missing_pairs(self):
        names = ["a", "b", "c", "d"]
        runs = thruvex_runs(thruvex_rounds(names), ["udp"])
        hostvars = [
            {"thruvex_mesh_results": {"udp a d": {"file": "a_d_udp.txt", "missing": None, "errors": None},
                                      "udp a b": {"file": None, "missing": "gethostbyname(): Unknown host",
                                                  "errors": None}}},
            {"thruvex_problem": "unreachable: no route"},
            {"thruvex_mesh_results": {"udp c d": {"file": "c_d_udp.txt", "missing": None,
                                                  "errors": "recv(): Connection timed out"}}},
            {},
        ]
        record = thruvex_mesh(runs, names, hostvars, "1k")
        self.assertEqual(thruvex_stale_files(record), ["b_c_udp.txt", "c_a_udp.txt", "d_b_udp.txt", "a_b_udp.txt"])


class ClientCommand(unittest.TestCase):
    def test_the_address_comes_after_a_double_dash(self):
        cases = [
            (("thruvex", "tcp", "8k", "198.18.1.4"), ["thruvex", "-t", "-b", "8k", "--", "198.18.1.4"]),
            (("/opt/thruvex/bin/thruvex", "udp", "", "host4"), ["/opt/thruvex/bin/thruvex", "-u", "--", "host4"]),
            (("thruvex", "tcp", "", "-s"), ["thruvex", "-t", "--", "-s"]),
            (("thruvex", "udp", "1k", "-p1"), ["thruvex", "-u", "-b", "1k", "--", "-p1"]),
        ]
        for args, argv in cases:
            with self.subTest(args=args):
                self.assertEqual(thruvex_client_argv(*args), argv)

    @unittest.skipIf(yaml is None, "no python3-yaml and python3-jinja2 (ansible-core's)")
    def test_the_playbook_renders_it(self):
        # round.yml's client task, its block's variables and its argv rendered
        # to native values as Ansible renders them.
        tasks = yaml.safe_load((ANSIBLE / "roles" / "thruvex" / "tasks" / "round.yml").read_text())
        block = next(t for t in tasks if t.get("name") == "Start the client of this host's pair")
        task = next(t for t in block["block"] if t.get("name") == "Start the client")
        env = jinja2.nativetypes.NativeEnvironment()
        env.filters.update(FilterModule().filters())
        cases = [
            ("tcp", "8k", "-s", ["thruvex", "-t", "-b", "8k", "--", "-s"]),
            ("udp", "", "198.18.1.4", ["thruvex", "-u", "--", "198.18.1.4"]),
        ]
        for protocol, block_size, address, argv in cases:
            with self.subTest(address=address):
                context = {
                    "thruvex_bin": "thruvex",
                    "thruvex_mesh_block": block_size,
                    "thruvex_mesh_run": {"protocol": protocol, "round": 1},
                    "thruvex_mesh_pair": [{"client": "host1", "server": "host4"}],
                    "hostvars": {"host4": {"thruvex_mesh_address": address}},
                }
                for name, value in block["vars"].items():
                    context[name] = env.from_string(value).render(context)
                self.assertEqual(env.from_string(task["ansible.builtin.command"]["argv"]).render(context), argv)


if __name__ == "__main__":
    unittest.main()
