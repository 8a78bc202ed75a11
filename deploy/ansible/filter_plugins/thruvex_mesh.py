"""The mesh's schedule and record, as Jinja filters for mesh.yml.

thruvex_rounds(hosts)
    A round-robin schedule (the circle method) of every unordered pair of
    `hosts`: N - 1 rounds for an even N, N rounds for an odd N with one host
    resting in each. No host takes part in two pairs of one round. Each round
    is {"pairs": [{"client": A, "server": B}, ...], "resting": [H]}.

thruvex_runs(rounds, protocols)
    The rounds once per protocol, in the order given: a list of
    {"protocol": P, "round": R (from 1), "pairs": [...], "resting": [...]}.

thruvex_mesh(runs, names, hostvars, block)
    The record written to mesh.json, from what each host recorded in its
    variables (`hostvars`, one per name in `names`): the hosts with their
    addresses and any problem, the schedule, and every pair of every run with
    its file or the reason why it is missing, and the errors its client
    reported; the mesh's start and end, and each pair's start where its
    client was started (UTC, YYYY-MM-DDTHH:MM:SSZ).

thruvex_name_problem(name)
    Why the inventory name `name` cannot be part of a result file's name, or
    "" where it can. A host whose name cannot sits out with that reason.

thruvex_result_file(pair, protocol)
    The file in thruvex_results that holds the client's output of `pair`,
    CLIENT_SERVER_PROTOCOL.txt, or None where a name cannot be part of it.

thruvex_stamp(started)
    The name of a run's folder in thruvex_results, YYYYMMDDTHHMMSSZ, from the
    mesh's start in UTC as mesh.json records it (YYYY-MM-DDTHH:MM:SSZ).

thruvex_dated_runs(records, results)
    The runs in `results` that are finished, oldest first: the folders whose
    names are stamps, among the paths of mesh.json files in `records`
    (RESULTS/STAMP/mesh.json). Anything else in `results`, and a run still
    being written (it has no mesh.json until its end), is not one of them.

thruvex_runs_to_remove(runs, keep)
    The runs (thruvex_dated_runs, oldest first) beyond the newest `keep`.

thruvex_client_argv(binary, protocol, block, address)
    The client's command line: the server's address after "--", so that an
    address that begins with "-" is never read as an option.
"""

from __future__ import annotations

import os
import re

STARTED = re.compile(r"^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z$")
STAMP = re.compile(r"^[0-9]{8}T[0-9]{6}Z$")


def thruvex_rounds(hosts):
    hosts = list(hosts)
    if len(set(hosts)) != len(hosts):
        raise ValueError("thruvex_rounds: a host is named twice")
    seats = hosts + ([None] if len(hosts) % 2 else [])
    n = len(seats)
    rounds = []
    for r in range(max(n - 1, 0)):
        pairs, resting = [], []
        for i in range(n // 2):
            a, b = seats[i], seats[n - 1 - i]
            # The fixed seat alternates its side, so that every host is the
            # client in about half of its pairs.
            if i == 0 and r % 2:
                a, b = b, a
            if a is None or b is None:
                resting.append(b if a is None else a)
            else:
                pairs.append({"client": a, "server": b})
        rounds.append({"pairs": pairs, "resting": resting})
        # Every seat but the first moves on by one.
        seats = [seats[0], seats[-1]] + seats[1:-1]
    return rounds


def thruvex_runs(rounds, protocols):
    runs = []
    for protocol in protocols:
        for number, one in enumerate(rounds, start=1):
            runs.append({"protocol": protocol, "round": number, **one})
    return runs


def thruvex_name_problem(name):
    name = str(name)
    if not name:
        return "its inventory name is empty"
    if "/" in name:
        return "its inventory name holds '/', which would put its result files outside thruvex_results"
    if name.startswith("-"):
        return "its inventory name begins with '-', which would read as an option in a result file's name"
    if name.startswith("."):
        return "its inventory name begins with '.', which would make its result files hidden"
    # C0 controls, DEL and the C1 controls: they would reach a terminal from
    # every listing of the results directory.
    if any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in name):
        return "its inventory name holds a control character"
    return ""


def result_file(protocol, client, server):
    if thruvex_name_problem(client) or thruvex_name_problem(server):
        return None
    return f"{client}_{server}_{protocol}.txt"


def thruvex_result_file(pair, protocol):
    return result_file(protocol, pair["client"], pair["server"])


def thruvex_stamp(started):
    m = STARTED.match(str(started))
    if not m:
        raise ValueError(f"thruvex_stamp: {started!r} is not a time such as 2026-12-25T02:03:04Z")
    return "{}{}{}T{}{}{}Z".format(*m.groups())


def thruvex_dated_runs(records, results):
    results = os.path.normpath(str(results))
    runs = set()
    for path in records:
        folder, name = os.path.split(os.path.normpath(str(path)))
        parent, stamp = os.path.split(folder)
        if name == "mesh.json" and parent == results and STAMP.match(stamp):
            runs.add(stamp)
    # Stamps of one width sort as their times do.
    return sorted(runs)


def thruvex_runs_to_remove(runs, keep):
    keep = int(keep)
    if keep < 1:
        raise ValueError(f"thruvex_runs_to_remove: keep is {keep}, the newest run is always kept")
    runs = sorted(runs)
    return runs[:-keep] if len(runs) > keep else []


def thruvex_client_argv(binary, protocol, block, address, rate=""):
    options = (["-b", block] if block else []) + (["-r", rate] if rate else [])
    return [binary, "-" + protocol[0]] + options + ["--", address]


def result_key(protocol, client, server):
    return f"{protocol} {client} {server}"


def thruvex_result_key(pair, protocol):
    return result_key(protocol, pair["client"], pair["server"])


def thruvex_mesh(runs, names, hostvars, block, started=None, ended=None):
    hosts, results = [], {}
    for name, variables in zip(names, hostvars):
        hosts.append(
            {
                "name": name,
                "address": variables.get("thruvex_mesh_address"),
                "problem": variables.get("thruvex_problem"),
            }
        )
        results.update(variables.get("thruvex_mesh_results") or {})
    problems = {h["name"]: h["problem"] for h in hosts}
    pairs = []
    for run in runs:
        for pair in run["pairs"]:
            client, server = pair["client"], pair["server"]
            entry = {
                "protocol": run["protocol"],
                "round": run["round"],
                "client": client,
                "server": server,
                "file": None,
                "missing": None,
                "errors": None,
                "started": None,
            }
            got = results.get(result_key(run["protocol"], client, server))
            if got:
                entry.update({k: got.get(k) for k in ("file", "missing", "errors", "started")})
            elif problems.get(client):
                entry["missing"] = f"client {client}: {problems[client]}"
            elif problems.get(server):
                entry["missing"] = f"server {server}: {problems[server]}"
            else:
                entry["missing"] = f"no result came back from client {client}"
            pairs.append(entry)
    schedule = []
    seen = set()
    for run in runs:
        if run["round"] in seen:
            continue
        seen.add(run["round"])
        schedule.append({"round": run["round"], "pairs": run["pairs"], "resting": run["resting"]})
    return {
        "protocols": sorted({r["protocol"] for r in runs}, key=[r["protocol"] for r in runs].index),
        "block": block or None,
        "complete": all(p["file"] and not p.get("errors") for p in pairs),
        "started": started,
        "ended": ended,
        "hosts": hosts,
        "schedule": schedule,
        "pairs": pairs,
    }


class FilterModule:
    def filters(self):
        return {
            "thruvex_rounds": thruvex_rounds,
            "thruvex_runs": thruvex_runs,
            "thruvex_result_key": thruvex_result_key,
            "thruvex_mesh": thruvex_mesh,
            "thruvex_name_problem": thruvex_name_problem,
            "thruvex_result_file": thruvex_result_file,
            "thruvex_stamp": thruvex_stamp,
            "thruvex_dated_runs": thruvex_dated_runs,
            "thruvex_runs_to_remove": thruvex_runs_to_remove,
            "thruvex_client_argv": thruvex_client_argv,
        }
