"""Named side experiments: one change of the bare loop against the bare loop, and a perf profile of UDP at 1k.

Each writes its raw data, meta.json and a short table into
bench/results/experiments/NAME/, so that the explanations in BENCHMARKS.md
can be checked and repeated.
"""

import os
import shutil
import subprocess
import tempfile

from . import machine, measure, tables

EXPERIMENTS = {
    "connected-udp": {
        "proto": "udp", "pairs": [("bare-connected", "bare")],
        "about": "The bare UDP loop with its sending socket connected (send without an address, as iperf3 "
                 "sends) against the bare loop's unconnected sendto, which makes the kernel look up the route "
                 "of every datagram, as thruvex's does.",
    },
    "nodelay": {
        "proto": "tcp", "pairs": [("bare-nagle", "bare")],
        "about": "The bare TCP loop with Nagle's algorithm left on (no TCP_NODELAY) against the bare loop with "
                 "TCP_NODELAY, as thruvex sets it.",
    },
    "buffers": {
        "proto": "tcp", "pairs": [("bare-autobuf", "bare")],
        "about": "The bare TCP loop with the system's autotuned socket buffers against the bare loop with "
                 "SO_SNDBUF and SO_RCVBUF at 128 KiB, as thruvex sets them.",
    },
    "alignment": {
        "proto": "udp", "pairs": [("bare-page", "bare")],
        "about": "The bare UDP loop with its data buffer on a page boundary against the bare loop's buffer "
                 "from malloc (48 bytes into a cache line, as thruvex's).",
    },
}

PROFILE_ABOUT = ("Where the time of UDP at 1k goes: perf record of the sender's and the receiver's core during "
                 "a Tx phase of thruvex, iperf3 and the bare loop, top symbols of each side.")
PROFILE_TOOLS = ["thruvex", "iperf3", "bare"]
TOP = 15


def perf_event():
    """The sampling event perf can use here, or None (with the reason) when perf cannot record."""
    if not shutil.which("perf"):
        return None, "perf is not installed (Debian: linux-perf)"
    r = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"], capture_output=True, text=True)
    counted = r.returncode == 0 and "not supported" not in r.stderr and "<not" not in r.stderr
    event = "cycles" if counted else "cpu-clock"
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run(["perf", "record", "-e", event, "-a", "-o", os.path.join(tmp, "probe.data"), "--", "true"],
                           capture_output=True, text=True)
    if r.returncode != 0:
        return None, f"perf record cannot run here: {r.stderr.strip()[-300:]}"
    return event, ("hardware cycles" if event == "cycles" else
                   "the software clock (cpu-clock): this machine's perf has no hardware counters "
                   "(perf stat -e instructions: not supported)")


def commands(path):
    """[(percent, command)] of a perf.data: which processes the core ran (swapper is the idle task)."""
    r = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "--sort", "comm",
                        "--percent-limit", "1"], capture_output=True, text=True)
    out = []
    for ln in r.stdout.splitlines():
        parts = ln.split(None, 1)
        if len(parts) == 2 and parts[0].endswith("%") and not ln.lstrip().startswith("#"):
            try:
                out.append((float(parts[0][:-1]), parts[1].strip()))
            except ValueError:
                continue
    return out


def top_symbols(path):
    """[(percent, command, symbol)] of a perf.data, the most sampled first."""
    r = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children", "--sort", "comm,sym",
                        "--percent-limit", "0.5"], capture_output=True, text=True)
    out = []
    for ln in r.stdout.splitlines():
        # "    16.46%  thruvex  [k] _copy_from_iter"
        parts = ln.split(None, 2)
        if len(parts) < 3 or not parts[0].endswith("%"):
            continue
        try:
            pct = float(parts[0][:-1])
        except ValueError:
            continue
        sym = parts[2].strip()
        if sym[:1] == "[" and "] " in sym:
            sym = sym.split("] ", 1)[1].strip()
        out.append((pct, parts[1], sym))
    return out[:TOP]


def run_profile(args, runner, meta):
    """The profile experiment; returns the exit status."""
    os.makedirs(args.out, exist_ok=True)
    event, how = perf_event()
    meta["perf"] = how
    lines = [f"# Profile of UDP at 1k ({meta['date']})", "", PROFILE_ABOUT, ""]
    if event is None:
        lines += [f"Skipped: {how}.", ""]
        tables.write_outputs([], args.out, meta, short=True)
        with open(os.path.join(args.out, "results.md"), "w") as fh:
            fh.write("\n".join(lines))
        print(f"profile skipped: {how}")
        return 0
    env = measure.Env(args, "loopback")
    size = args.sizes[0]
    lines += [f"Sampled with {how}; server (receiver) on core {args.cores[0]}, client (sender) on core "
              f"{args.cores[1]}; each core recorded whole (kernel and user, every process on it) for the first "
              "seconds of the Tx phase. Percentages are of that core's samples.", ""]
    with tempfile.TemporaryDirectory() as tmp:
        for tool in PROFILE_TOOLS:
            secs = 6 if tool == "thruvex" else args.peer_seconds
            record = max(0.5, min(5.0, secs - 0.5))
            recorders = []

            def begin(tool=tool, record=record, recorders=recorders):
                for side, core in (("receiver", args.cores[0]), ("sender", args.cores[1])):
                    path = os.path.join(tmp, f"{tool}-{side}.data")
                    recorders.append((side, path, measure.start(
                        ["perf", "record", "-q", "-e", event, "-C", str(core), "-o", path, "--", "sleep",
                         str(record)], stdout=subprocess.DEVNULL)))

            env.on_client = begin
            if tool == "thruvex":
                fn = lambda: measure.thruvex_udp(env, size)  # noqa: E731
            elif tool == "iperf3":
                fn = lambda: measure.iperf3_run(env, size, False, True, False)  # noqa: E731
            else:
                fn = lambda: measure.bare_udp(env, size, False)  # noqa: E731
            before = machine.Snapshot(args.cores)
            try:
                got = fn()
            except Exception as e:  # noqa: BLE001
                runner.failures.append(f"profile {tool}: {e}")
                got = []
            finally:
                env.on_client = None
                for _, _, p in recorders:
                    measure.reap(p, record + 30)
            st = machine.state(before, machine.Snapshot(args.cores), args.max_steal, args.max_load)
            for r in got:
                r.update(rep=0, pair=f"profile:{tool}", order=1, **st)
            runner.rows += [r for r in got if r["direction"] == "tx"]
            lines += [f"## {tool}", ""]
            for side, path, _ in recorders:
                top = top_symbols(path) if os.path.exists(path) else []
                ran = commands(path) if os.path.exists(path) else []
                with open(os.path.join(args.out, f"{tool}-{side}.txt"), "w") as fh:
                    fh.writelines(f"{pct:6.2f}% {comm} {sym}\n" for pct, comm, sym in top)
                lines += [f"{side.capitalize()} core (top {TOP}, `{tool}-{side}.txt`); the core ran " +
                          (", ".join(f"{comm} {pct:.1f}%" for pct, comm in ran) or "nothing sampled") + ":", "",
                          "| share | command | symbol |", "|---|---|---|"]
                lines += [f"| {pct:.2f}% | {comm} | `{sym}` |" for pct, comm, sym in top] or ["| | no samples | |"]
                lines.append("")
    meta["failures"] = runner.failures
    meta["state"] = tables.state_summary(runner.rows)
    tables.write_outputs(runner.rows, args.out, meta, short=True)
    # The profile's own page replaces the table of the bare figures.
    with open(os.path.join(args.out, "results.md"), "w") as fh:
        fh.write("\n".join(lines))
    print(f"profile in {args.out}")
    return 1 if runner.failures and args.smoke else 0
