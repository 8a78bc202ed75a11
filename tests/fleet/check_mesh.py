#!/usr/bin/env python3
"""Checks what deploy/ansible/mesh.yml left in a results directory after a
mesh of one protocol and one block size on the fleet bed
(tests/fleet/fleetbed.sh).

  check_mesh.py DIR --protocol tcp|udp --size BYTES --mtu MTU --mss MSS
                --queue BYTES --rate HOST=BITS ... [--missing HOST]

mesh.json must name the hosts given with --rate, hold a schedule of N - 1
rounds (N even) in which every unordered pair comes once and no host twice in
a round, and list every pair once. A pair through a --missing host must have
no file, neither in mesh.json nor on disk, and a reason that names the host as
unreachable; every other pair its file, no errors, and Tx and Rx figures
within 3% of the payload rate of the slower of its two links. DIR is a
run's dated folder: its name is the mesh's start (mesh.json's "started"
without its - and :), and every pair that ran started between the mesh's
start and end. Over TCP that
is RATE * MSS / (MSS + 66) bit/s (40 bytes of IPv4 and TCP headers, 12 of
timestamps, 14 of Ethernet per segment of MSS bytes of data). Over UDP both
figures count what arrived, and a block of SIZE bytes goes as a datagram of
SIZE + 8 bytes in as many IPv4 fragments as the MTU takes, each with 20 bytes
of IPv4 and 14 of Ethernet header: RATE * SIZE / (SIZE + 8 + 34 * fragments)
bit/s. Where a UDP client's link is faster than the server's, the client
sends more than the server's link takes, the queue before that link (of
--queue bytes, the shaper's limit) is full when the client stops, and the
server counts it too before it reports: that Tx figure is the rate plus the
queue's payload over the six-second phase. Prints every figure's deviation.
"""

import argparse
import itertools
import json
import math
import pathlib
import re
import sys

BOUND = 0.03
UNITS = {"Byte": 1, "KByte": 1024, "MByte": 1024**2, "GByte": 1024**3}
FIGURE = r"([0-9.]+) (Byte|KByte|MByte|GByte)/s"
LOSS = r" \(-?[0-9]+%\)"
TIME = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")
LINES = {
    "tcp": re.compile(rf"^Packet size +\S+ bytes: +{FIGURE} Tx, +{FIGURE} Rx\.$", re.M),
    "udp": re.compile(rf"^Packet size +\S+ bytes: +{FIGURE}{LOSS} Tx, +{FIGURE}{LOSS} Rx\.$", re.M),
}

failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", type=pathlib.Path)
    ap.add_argument("--protocol", choices=sorted(LINES), required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--mtu", type=int, required=True)
    ap.add_argument("--mss", type=int, required=True)
    ap.add_argument("--queue", type=int, required=True)
    ap.add_argument("--rate", action="append", required=True, help="HOST=BITS per second")
    ap.add_argument("--missing", action="append", default=[])
    args = ap.parse_args()
    rates = {h: float(r) for h, r in (x.split("=") for x in args.rate)}
    hosts = list(rates)
    missing = set(args.missing)
    if args.protocol == "tcp":
        payload_share = args.mss / (args.mss + 66)
    else:
        fragments = math.ceil((args.size + 8) / ((args.mtu - 20) // 8 * 8))
        payload_share = args.size / (args.size + 8 + 34 * fragments)

    mesh = json.loads((args.dir / "mesh.json").read_text())
    names = [h["name"] for h in mesh["hosts"]]
    if names != hosts:
        fail(f"hosts {names}, expected {hosts}")
    for h in mesh["hosts"]:
        if (h["problem"] is not None) != (h["name"] in missing):
            fail(f"host {h['name']}: problem {h['problem']!r}")

    schedule = mesh["schedule"]
    if len(schedule) != len(hosts) - 1:
        fail(f"{len(schedule)} rounds for {len(hosts)} hosts")
    scheduled = []
    for r in schedule:
        taking_part = [h for p in r["pairs"] for h in (p["client"], p["server"])]
        if len(taking_part) != len(set(taking_part)):
            fail(f"round {r['round']}: a host twice in {r['pairs']}")
        scheduled += [frozenset((p["client"], p["server"])) for p in r["pairs"]]
    every_pair = {frozenset(p) for p in itertools.combinations(hosts, 2)}
    if sorted(map(sorted, scheduled)) != sorted(map(sorted, every_pair)):
        fail(f"the schedule's pairs {sorted(map(sorted, scheduled))} are not every pair once")

    pairs = mesh["pairs"]
    if len(pairs) != len(every_pair) or {frozenset((p["client"], p["server"])) for p in pairs} != every_pair:
        fail(f"mesh.json lists {len(pairs)} pairs, not every pair once")
    expect_complete = not missing
    if mesh["complete"] != expect_complete:
        fail(f"complete is {mesh['complete']}")

    # The times: the mesh's start names its folder, its end comes after every
    # pair's start, and each pair that ran started within the mesh.
    started, ended = mesh.get("started"), mesh.get("ended")
    if not all(isinstance(t, str) and TIME.match(t) for t in (started, ended)) or not started <= ended:
        fail(f"the mesh's times: started {started!r}, ended {ended!r}")
    elif args.dir.resolve().name != re.sub("[-:]", "", started):
        fail(f"the run's folder {args.dir.resolve().name} is not named after its start {started}")
    for p in pairs:
        ran = not missing & {p["client"], p["server"]}
        t = p.get("started")
        if ran and not (isinstance(t, str) and TIME.match(t) and started <= t <= ended):
            fail(f"{p['client']} to {p['server']}: started {t!r}, not within {started} to {ended}")
        if not ran and t is not None:
            fail(f"{p['client']} to {p['server']}: started {t!r}, though its client never started")

    for p in pairs:
        c, s = p["client"], p["server"]
        name = f"{c}_{s}_{p['protocol']}.txt"
        path = args.dir / name
        if p["protocol"] != args.protocol:
            fail(f"{name}: protocol {p['protocol']}")
        if missing & {c, s}:
            gone = sorted(missing & {c, s})[0]
            print(f"{name}: missing: {p['missing']}")
            if p["file"] is not None or path.exists():
                fail(f"{name}: present, though {gone} cannot be reached")
            if not p["missing"] or gone not in p["missing"] or "unreachable" not in p["missing"]:
                fail(f"{name}: the reason {p['missing']!r} does not say that {gone} is unreachable")
            continue
        if p["file"] != name or not path.exists():
            fail(f"{name}: no file (file {p['file']!r}, missing {p['missing']!r})")
            continue
        if p["errors"]:
            fail(f"{name}: errors {p['errors']!r}")
        lines = LINES[args.protocol].findall(path.read_text())
        if len(lines) != 1:
            fail(f"{name}: {len(lines)} figure lines")
            continue
        tx, tx_unit, rx, rx_unit = lines[0]
        rate = min(rates[c], rates[s]) * payload_share / 8
        queued = args.queue * payload_share / 6 if args.protocol == "udp" and rates[c] > rates[s] else 0
        for direction, value, unit, truth in (("Tx", tx, tx_unit, rate + queued), ("Rx", rx, rx_unit, rate)):
            figure = float(value) * UNITS[unit]
            deviation = figure / truth - 1
            print(f"{name} {direction}: {figure / 1024:10.2f} KByte/s against {truth / 1024:10.2f}: {deviation * 100:+.2f}%")
            if not math.isfinite(deviation) or abs(deviation) > BOUND:
                fail(f"{name} {direction}: {value} {unit}/s is {deviation * 100:+.2f}% off {truth / 1024:.2f} KByte/s")

    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
