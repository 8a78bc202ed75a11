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

ALT_PAIRS = [("thruvex-alt", "thruvex"), ("thruvex-alt", "iperf3")]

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
    # A changed thruvex (--alt-build, a build of another commit; --alt-args, options for both of its ends)
    # against the thruvex of --build (today's code) and against iperf3 with its own socket buffers, with the
    # datagrams per second and the receivers' CPU per GiB as paired ratios too.
    "udp-connected": {
        "proto": "udp", "pairs": ALT_PAIRS,
        "about": "thruvex whose UDP send phase connects its socket to the peer and sends without an address "
                 "(--alt-build) against today's thruvex, which sends with sendto on the unconnected socket "
                 "(--build), and against iperf3.",
    },
    "udp-drain": {
        "proto": "udp", "pairs": ALT_PAIRS,
        "about": "thruvex whose UDP receiver drains what is queued before it sleeps (--alt-build) against "
                 "today's thruvex, whose receiver blocks in recvfrom for every datagram (--build), and against "
                 "iperf3.",
    },
    "udp-spin": {
        "proto": "udp", "pairs": ALT_PAIRS,
        "about": "thruvex whose UDP receiver drains its queue and then spins a bounded while before it blocks "
                 "(--alt-build) against today's thruvex (--build), and against iperf3.",
    },
    "udp-batch": {
        "proto": "udp", "pairs": ALT_PAIRS, "needs_alt_args": True,
        "about": "thruvex with its opt-in batched sending (--alt-build, turned on with --alt-args on both "
                 "ends: UDP_SEGMENT, or sendmmsg where that is refused) against today's thruvex, one datagram "
                 "per call (--build), and against iperf3.",
    },
}

def udp_goals(first):
    """The goals of a default UDP thruvex (first) against iperf3 with its own buffers: at least level at every
    size and direction, 5% ahead over all sizes with the interval above 1, a receiver no dearer per GiB."""
    return [
        {"text": f"{first} / iperf3 at least 1.0 at every size and direction", "first": first,
         "second": "iperf3", "field": "mibs", "size": "each", "direction": None, "bound": 1.0},
        {"text": f"{first} / iperf3 at least 1.05 over all sizes, the interval above 1", "first": first,
         "second": "iperf3", "field": "mibs", "size": "all", "direction": "both", "bound": 1.05, "beyond": 1.0},
        {"text": f"{first}'s receiver needs no more CPU per GiB than iperf3's (ratio at most 1)", "first": first,
         "second": "iperf3", "field": "receiver_s_per_gib", "size": "all", "direction": "both", "bound": 1.0,
         "lower": True},
    ]


def goals(name):
    """The goals that the results of an experiment are held against."""
    if name == "udp-batch":
        return [{"text": f"batched sending at least 3 times today's datagrams sent per second at 1k {d.capitalize()}",
                 "first": "thruvex-alt", "second": "thruvex", "field": "sent_dps", "size": 1024, "direction": d,
                 "bound": 3.0} for d in ("tx", "rx")]
    if name not in ("udp-connected", "udp-drain", "udp-spin"):
        return []
    out = [{"text": "the change sends more datagrams per second than today's thruvex over all sizes",
            "first": "thruvex-alt", "second": "thruvex", "field": "sent_dps", "size": "all", "direction": "both",
            "bound": 1.0}]
    if name != "udp-connected":
        out.append({"text": "the changed receiver needs at most twice today's CPU per GiB", "first": "thruvex-alt",
                    "second": "thruvex", "field": "receiver_s_per_gib", "size": "all", "direction": "both",
                    "bound": 2.0, "lower": True})
    return out + udp_goals("thruvex-alt")


# The profiles: which protocol, at which size by default, and what each says.
PROFILES = {
    "profile": {
        "proto": "udp", "size": 1024, "title": "UDP",
        "about": "Where the time of UDP at 1k goes: perf record of the sender's and the receiver's core during "
                 "a Tx phase of thruvex, iperf3 and the bare loop, top symbols of each side.",
    },
    "profile-tcp": {
        "proto": "tcp", "size": 8192, "title": "TCP",
        "about": "Where the time of a TCP Tx phase goes on loopback: perf record of the sender's and the "
                 "receiver's core during a Tx phase of thruvex, iperf3 (-N -w 128K) and the bare loop, top "
                 "symbols of each side, and the sender's system calls and context switches.",
    },
}
PROFILE_ABOUT = PROFILES["profile"]["about"]
PROFILE_TOOLS = ["thruvex", "iperf3", "bare"]
TOP = 15


# What perf stat counts on the sender's core beside a TCP profile (software and tracepoint events, which this
# guest has without hardware counters).
STAT_EVENTS = "context-switches,cpu-migrations,syscalls:sys_enter_sendto,syscalls:sys_enter_write"


def stat_counts(path):
    """{event: count} of a perf stat -x, output file; events perf could not count are left out."""
    out = {}
    with open(path) as fh:
        for ln in fh:
            parts = ln.strip().split(",")
            if len(parts) < 3 or ln.startswith("#"):
                continue
            try:
                out[parts[2]] = float(parts[0])
            except ValueError:
                continue
    return out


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


def profile_files(tool, side, size, sizes):
    """The name of a profile's top-symbol file: the size is in it only where the run profiled several."""
    return f"{tool}-{side}.txt" if len(sizes) == 1 else f"{tool}-{tables.label(size)}-{side}.txt"


def profile_measurement(env, proto, tool, size):
    """The Tx phase (client sends) that a profile records, as a function returning rows."""
    if proto == "udp":
        if tool == "thruvex":
            return lambda: measure.thruvex_udp(env, size)
        if tool == "iperf3":
            return lambda: measure.iperf3_run(env, size, False, True, False)
        return lambda: measure.bare_udp(env, size, False)
    if tool == "thruvex":
        return lambda: measure.thruvex_tcp(env, size)
    if tool == "iperf3":
        return lambda: measure.iperf3_run(env, size, False)
    return lambda: measure.bare_tcp(env, size, False)


def run_profile(args, runner, meta):
    """A profile experiment (profile: UDP, profile-tcp: TCP); returns the exit status."""
    os.makedirs(args.out, exist_ok=True)
    spec = PROFILES[args.experiment]
    proto = spec["proto"]
    event, how = perf_event()
    meta["perf"] = how
    sizes_text = ", ".join(tables.label(s) for s in args.sizes)
    lines = [f"# Profile of {spec['title']} at {sizes_text} ({meta['date']})", "", spec["about"], ""]
    if event is None:
        lines += [f"Skipped: {how}.", ""]
        tables.write_outputs([], args.out, meta, short=True)
        with open(os.path.join(args.out, "results.md"), "w") as fh:
            fh.write("\n".join(lines))
        print(f"profile skipped: {how}")
        return 0
    env = measure.Env(args, "loopback")
    lines += [f"Sampled with {how}; server (receiver) on core {args.cores[0]}, client (sender) on core "
              f"{args.cores[1]}; each core recorded whole (kernel and user, every process on it) for the first "
              "seconds of the Tx phase. Percentages are of that core's samples.", ""]
    if proto == "tcp":
        lines += ["Beside each profile, `perf stat` counted on the sender's core over the same seconds: the "
                  "context switches, and the send system calls (sendto, which send() becomes, and write) of "
                  "the sending process.", ""]
    with tempfile.TemporaryDirectory() as tmp:
        for size, tool in [(size, tool) for size in args.sizes for tool in PROFILE_TOOLS]:
            secs = 6 if tool == "thruvex" else args.peer_seconds
            record = max(0.5, min(5.0, secs - 0.5))
            recorders = []
            name = f"{tool}-{size}"

            def begin(name=name, record=record, recorders=recorders):
                for side, core in (("receiver", args.cores[0]), ("sender", args.cores[1])):
                    path = os.path.join(tmp, f"{name}-{side}.data")
                    recorders.append((side, path, measure.start(
                        ["perf", "record", "-q", "-e", event, "-C", str(core), "-o", path, "--", "sleep",
                         str(record)], stdout=subprocess.DEVNULL)))
                if proto == "tcp":
                    path = os.path.join(tmp, f"{name}-stat.txt")
                    recorders.append(("stat", path, measure.start(
                        ["perf", "stat", "-x,", "-o", path, "-C", str(args.cores[1]), "-e", STAT_EVENTS,
                         "--", "sleep", str(record)], stdout=subprocess.DEVNULL)))

            env.on_client = begin
            fn = profile_measurement(env, proto, tool, size)
            before = machine.Snapshot(args.cores)
            try:
                got = fn()
            except Exception as e:  # noqa: BLE001
                runner.failures.append(f"profile {tool} {size}: {e}")
                got = []
            finally:
                env.on_client = None
                for _, _, p in recorders:
                    measure.reap(p, record + 30)
            st = machine.state(before, machine.Snapshot(args.cores), args.max_steal, args.max_load)
            for r in got:
                r.update(rep=0, pair=f"profile:{tool}", order=1, **st)
            tx = [r for r in got if r["direction"] == "tx"]
            runner.rows += tx
            figure = f": {tx[0]['mibs']:.0f} MiB/s in this Tx phase" if tx else ": no figure (the run failed)"
            lines += [f"## {tool}" + (f" at {tables.label(size)}" if len(args.sizes) > 1 else "") + figure, ""]
            for side, path, _ in recorders:
                if side == "stat":
                    counted = stat_counts(path) if os.path.exists(path) else {}
                    lines += ["Sender's core, counted: " + (", ".join(
                        f"{k} {v:.0f} ({v / record / 1000:.1f}k/s)" for k, v in counted.items()) or "nothing") +
                              f" over {record:g} s.", ""]
                    continue
                top = top_symbols(path) if os.path.exists(path) else []
                ran = commands(path) if os.path.exists(path) else []
                fname = profile_files(tool, side, size, args.sizes)
                with open(os.path.join(args.out, fname), "w") as fh:
                    fh.writelines(f"{pct:6.2f}% {comm} {sym}\n" for pct, comm, sym in top)
                lines += [f"{side.capitalize()} core (top {TOP}, `{fname}`); the core ran " +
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
