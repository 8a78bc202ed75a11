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
        }
