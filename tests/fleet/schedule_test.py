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
    thruvex_dated_runs,
    thruvex_mesh,
    thruvex_name_problem,
    thruvex_result_file,
    thruvex_rounds,
    thruvex_runs,
    thruvex_runs_to_remove,
    thruvex_stamp,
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


class Times(unittest.TestCase):
    def test_the_mesh_and_each_started_pair_carry_their_times(self):
        runs = thruvex_runs(thruvex_rounds(["a", "b", "c"]), ["tcp"])
        hostvars = [
            {"thruvex_mesh_results": {"tcp a b": {"file": "a_b_tcp.txt", "missing": None, "errors": None,
                                                  "started": "2026-12-25T02:03:40Z"}}},
            {"thruvex_mesh_results": {"tcp b c": {"file": None, "missing": "connect(): Connection refused",
                                                  "errors": None, "started": "2026-12-25T02:03:05Z"}}},
            # c's client never started: it has no time.
            {"thruvex_problem": "unreachable: no route"},
        ]
        record = thruvex_mesh(runs, ["a", "b", "c"], hostvars, "8k", "2026-12-25T02:03:04Z", "2026-12-25T02:04:30Z")
        self.assertEqual((record["started"], record["ended"]), ("2026-12-25T02:03:04Z", "2026-12-25T02:04:30Z"))
        self.assertEqual(
            [(p["client"], p["server"], p["started"]) for p in record["pairs"]],
            [("b", "c", "2026-12-25T02:03:05Z"), ("c", "a", None), ("a", "b", "2026-12-25T02:03:40Z")],
        )

    def test_a_record_without_times_says_none(self):
        record = thruvex_mesh(thruvex_runs(thruvex_rounds(["a", "b"]), ["tcp"]), ["a", "b"], [{}, {}], "8k")
        self.assertEqual((record["started"], record["ended"], record["pairs"][0]["started"]), (None, None, None))


class DatedRuns(unittest.TestCase):
    def test_stamps(self):
        cases = [
            ("2026-12-25T02:03:04Z", "20261225T020304Z"),
            ("1999-01-01T00:00:00Z", "19990101T000000Z"),
        ]
        for started, stamp in cases:
            with self.subTest(started=started):
                self.assertEqual(thruvex_stamp(started), stamp)
        for started in ("2026-12-25T02:03:04", "2026-12-25 02:03:04Z", "2026-12-25T02:03:04.5Z",
                        "2026-12-25T02:03:04+00:00", "../2026-12-25T02:03:04Z", "", None):
            with self.subTest(started=started):
                with self.assertRaises(ValueError):
                    thruvex_stamp(started)

    def test_only_finished_runs_whose_folders_are_stamps(self):
        found = [
            "/r/20261225T020304Z/mesh.json",
            "/r/20261201T000000Z/mesh.json",
            "/r/20261224T235959Z/mesh.json",
            # not runs: a folder that is no stamp, deeper or outside, another file
            "/r/notes/mesh.json",
            "/r/latest/mesh.json",
            "/r/20261225T020304Z.old/mesh.json",
            "/r/x/20261101T000000Z/mesh.json",
            "/other/20261101T000000Z/mesh.json",
            "/r/20261102T000000Z/mesh.json.tmp",
            "/r/mesh.json",
        ]
        self.assertEqual(thruvex_dated_runs(found, "/r"), ["20261201T000000Z", "20261224T235959Z", "20261225T020304Z"])
        self.assertEqual(thruvex_dated_runs(found, "/r/"), ["20261201T000000Z", "20261224T235959Z", "20261225T020304Z"])
        self.assertEqual(thruvex_dated_runs([], "/r"), [])

    def test_runs_beyond_keep_are_removed_oldest_first(self):
        runs = ["20261201T000000Z", "20261202T000000Z", "20261203T000000Z"]
        cases = [
            (1, ["20261201T000000Z", "20261202T000000Z"]),
            (2, ["20261201T000000Z"]),
            ("2", ["20261201T000000Z"]),
            (3, []),
            (30, []),
        ]
        for keep, removed in cases:
            with self.subTest(keep=keep):
                self.assertEqual(thruvex_runs_to_remove(runs, keep), removed)
                self.assertEqual(thruvex_runs_to_remove(list(reversed(runs)), keep), removed)
        self.assertEqual(thruvex_runs_to_remove([], 1), [])
        with self.assertRaises(ValueError):
            thruvex_runs_to_remove(runs, 0)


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


class ClientCommand(unittest.TestCase):
    def test_the_address_comes_after_a_double_dash(self):
        cases = [
            (("thruvex", "tcp", "8k", "198.18.1.4"), ["thruvex", "-t", "-b", "8k", "--", "198.18.1.4"]),
            (("/opt/thruvex/bin/thruvex", "udp", "", "host4"), ["/opt/thruvex/bin/thruvex", "-u", "--", "host4"]),
            (("thruvex", "tcp", "", "-s"), ["thruvex", "-t", "--", "-s"]),
            (("thruvex", "udp", "1k", "-p1"), ["thruvex", "-u", "-b", "1k", "--", "-p1"]),
            (("thruvex", "udp", "8k", "host4", "9m"), ["thruvex", "-u", "-b", "8k", "-r", "9m", "--", "host4"]),
            (("thruvex", "tcp", "", "host4", ""), ["thruvex", "-t", "--", "host4"]),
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
            ("tcp", "8k", "-s", None, ["thruvex", "-t", "-b", "8k", "--", "-s"]),
            ("udp", "", "198.18.1.4", None, ["thruvex", "-u", "--", "198.18.1.4"]),
            ("udp", "8k", "198.18.1.4", "", ["thruvex", "-u", "-b", "8k", "--", "198.18.1.4"]),
            ("udp", "8k", "198.18.1.4", "9m", ["thruvex", "-u", "-b", "8k", "-r", "9m", "--", "198.18.1.4"]),
        ]
        for protocol, block_size, address, rate, argv in cases:
            with self.subTest(address=address, rate=rate):
                context = {
                    "thruvex_bin": "thruvex",
                    "thruvex_mesh_block": block_size,
                    "thruvex_mesh_run": {"protocol": protocol, "round": 1},
                    "thruvex_mesh_pair": [{"client": "host1", "server": "host4"}],
                    "hostvars": {"host4": {"thruvex_mesh_address": address}},
                }
                if rate is not None:  # unset, as before thruvex_rate
                    context["thruvex_mesh_rate"] = rate
                for name, value in block["vars"].items():
                    context[name] = env.from_string(value).render(context)
                self.assertEqual(env.from_string(task["ansible.builtin.command"]["argv"]).render(context), argv)


if __name__ == "__main__":
    unittest.main()
