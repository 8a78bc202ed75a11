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
    reported.

thruvex_name_problem(name)
    Why the inventory name `name` cannot be part of a result file's name, or
    "" where it can. A host whose name cannot sits out with that reason.

thruvex_result_file(pair, protocol)
    The file in thruvex_results that holds the client's output of `pair`,
    CLIENT_SERVER_PROTOCOL.txt, or None where a name cannot be part of it.

thruvex_stale_files(record)
    The result files of the pairs that the record (thruvex_mesh) lists as
    missing: an earlier run's output there would stand in for them.

thruvex_client_argv(binary, protocol, block, address)
    The client's command line: the server's address after "--", so that an
    address that begins with "-" is never read as an option.
"""

from __future__ import annotations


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


def thruvex_stale_files(record):
    files = []
    for p in record["pairs"]:
        if p["file"] is None:
            name = result_file(p["protocol"], p["client"], p["server"])
            if name is not None:
                files.append(name)
    return files


def thruvex_client_argv(binary, protocol, block, address):
    return [binary, "-" + protocol[0]] + (["-b", block] if block else []) + ["--", address]


def result_key(protocol, client, server):
    return f"{protocol} {client} {server}"


def thruvex_result_key(pair, protocol):
    return result_key(protocol, pair["client"], pair["server"])


def thruvex_mesh(runs, names, hostvars, block):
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
            }
            got = results.get(result_key(run["protocol"], client, server))
            if got:
                entry.update({k: got.get(k) for k in ("file", "missing", "errors")})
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
            "thruvex_stale_files": thruvex_stale_files,
            "thruvex_client_argv": thruvex_client_argv,
        }
