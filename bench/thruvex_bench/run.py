"""The run: options, the paired schedule, the machine's state around each measurement, and the named experiments."""

import argparse
import csv
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from . import machine, measure, stats, tables
from . import experiments
from .experiments import EXPERIMENTS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_TOOLS = "thruvex,iperf3,iperf3-w128k,nuttcp,bare"
# Each comparison of the full run: thruvex against one other tool, measured as a pair.
PAIRS = {"tcp": [("thruvex", "iperf3"), ("thruvex", "nuttcp"), ("thruvex", "bare"), ("thruvex-alt", "thruvex")],
         "udp": [("thruvex", "iperf3"), ("thruvex", "iperf3-w128k"), ("thruvex", "bare"), ("thruvex-alt", "thruvex"),
                 ("thruvex-alt", "iperf3")]}


def parse_args(argv=None, doc=None):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default: build)")
    ap.add_argument("--out", default=None,
                    help="results directory (default: bench/results, or bench/results/experiments/NAME)")
    ap.add_argument("--reps", type=int, default=6, help="repetitions of every pair at least (default 6)")
    ap.add_argument("--max-reps", type=int, default=20,
                    help="repetitions at most, while an interval is wider than --target-halfwidth (default 20)")
    ap.add_argument("--target-halfwidth", type=float, default=0.05,
                    help="stop repeating a size once every ratio's 95%% interval is within this fraction of its "
                         "median (default 0.05)")
    ap.add_argument("--sizes", default=None, help="comma-separated block sizes in bytes (default: 1024..32767)")
    ap.add_argument("--cores", default="12,13", help="server core,client core (default 12,13)")
    ap.add_argument("--parts", default=None, help="any of tcp,udp,netns (default: all)")
    ap.add_argument("--tools", default=DEFAULT_TOOLS,
                    help=f"tools to measure (default {DEFAULT_TOOLS}; also thruvex-alt with --alt-build)")
    ap.add_argument("--alt-build", default=None, help="build directory of thruvex-alt, a changed thruvex")
    ap.add_argument("--alt-args", default="",
                    help="options that thruvex-alt gets on both ends, e.g. an opt-in of the changed build")
    ap.add_argument("--pairs", default=None,
                    help="only these comparisons of the full run, e.g. thruvex/iperf3-w128k,thruvex-alt/iperf3 "
                         "(default: every one whose tools --tools names)")
    ap.add_argument("--experiment", choices=sorted(EXPERIMENTS) + sorted(experiments.PROFILES),
                    help="run one named side experiment instead of the comparison")
    ap.add_argument("--runner-core", type=int, default=None,
                    help="core of this script itself (default: the highest core outside --cores)")
    ap.add_argument("--peer-seconds", type=int, default=6, help="phase length of iperf3, nuttcp and the bare loop")
    ap.add_argument("--max-minutes", type=float, default=240, help="start no new pair after this long")
    ap.add_argument("--allow-load", action="store_true",
                    help="measure even when the 1-minute load average is above 1 at the start")
    ap.add_argument("--max-load", type=float, default=3.0,
                    help="mark a measurement as disturbed when the 1-minute load average around it is above this "
                         "(default 3: the two measuring processes and one more)")
    ap.add_argument("--max-steal", type=float, default=2.0,
                    help="mark a measurement as disturbed when the steal time on the measuring cores is above this "
                         "percentage (default 2)")
    ap.add_argument("--include-disturbed", action="store_true",
                    help="keep pairs with a disturbed measurement in the ratios (the smoke run does)")
    ap.add_argument("--report-only", action="store_true",
                    help="measure nothing: rebuild the tables and plots from the results directory's raw.csv")
    ap.add_argument("--merge", nargs="+", metavar="DIR", default=None,
                    help="measure nothing: join the results of runs made at once on other cores (one series "
                         "each, e.g. --parts udp) into --out, and rebuild the tables and plots")
    ap.add_argument("--smoke", action="store_true",
                    help="one size (8k), one repetition, 1-second peer phases, disturbed pairs kept")
    args = ap.parse_args(argv)
    if args.smoke:
        args.reps = args.max_reps = 1
        args.sizes = args.sizes or (str(experiments.PROFILES[args.experiment]["size"])
                                    if args.experiment in experiments.PROFILES else "8192")
        args.peer_seconds = 1
        args.include_disturbed = True
        base = os.path.join(ROOT, "build-bench-smoke")
        args.out = args.out or (os.path.join(base, "experiments", args.experiment) if args.experiment else base)
    if args.experiment:
        args.out = args.out or os.path.join(ROOT, "bench", "results", "experiments", args.experiment)
    args.out = args.out or os.path.join(ROOT, "bench", "results")
    default_sizes = measure.SIZES
    if args.experiment:
        default_sizes = ([experiments.PROFILES[args.experiment]["size"]] if args.experiment in experiments.PROFILES
                         else [1024, 8192, 32767])
    args.sizes = [int(x) for x in args.sizes.split(",")] if args.sizes else default_sizes
    args.max_reps = max(args.max_reps, args.reps)
    if args.parts is None:
        args.parts = "tcp,udp,netns" if not args.experiment else "tcp,udp"
    args.parts = set(args.parts.split(","))
    args.tools = set(args.tools.split(","))
    if "thruvex-alt" in args.tools and not args.alt_build:
        sys.exit("thruvex-alt needs --alt-build DIR")
    return args


def choose_pairs(tools, wanted=None):
    """The full run's comparisons per protocol among the tools, only those of wanted ("a/b,c/d") if given.

    Returns ({proto: [(first, second), ...]}, [the wanted comparisons that do not exist]).
    """
    pairs = {proto: [p for p in ps if p[0] in tools and p[1] in tools] for proto, ps in PAIRS.items()}
    if not wanted:
        return pairs, []
    names = wanted.split(",")
    known = {p for ps in PAIRS.values() for p in ps}
    unknown = [n for n in names if tuple(n.split("/", 1)) not in known]
    chosen = {tuple(n.split("/", 1)) for n in names}
    return {proto: [p for p in ps if p in chosen] for proto, ps in pairs.items()}, unknown


def choose_cores(args):
    """The measuring cores (only a measuring run needs them to exist)."""
    cores = [int(x) for x in args.cores.split(",")]
    online = sorted(os.sched_getaffinity(0))
    if len(cores) != 2 or any(c not in online for c in cores):
        if not args.smoke:
            sys.exit(f"cores {args.cores} are not available here (online: {online}); pass --cores A,B")
        cores = online[-2:] if len(online) >= 2 else online * 2
    args.cores = cores


def read_results(d):
    """(rows, meta) of a results directory."""
    with open(os.path.join(d, "raw.csv")) as fh:
        rows = list(csv.DictReader(fh))
    with open(os.path.join(d, "meta.json")) as fh:
        meta = json.load(fh)
    return rows, meta


def merge_only(args):
    try:
        parts = [read_results(d) for d in args.merge]
    except (OSError, ValueError) as e:
        sys.exit(f"--merge: {e}")
    rows, meta, why = tables.merge(parts)
    if why:
        sys.exit(f"--merge: {why}")
    meta["merge_command"] = " ".join(sys.argv)
    figures, _ = tables.write_outputs(rows, args.out, meta)
    made = tables.plots(figures, args.out)
    print(f"results in {args.out}: raw.csv tools.csv summary.csv results.md meta.json " + " ".join(made))
    return 0


def report_only(args):
    rows, meta = read_results(args.out)
    if meta.get("experiment") in experiments.PROFILES:
        print("the profile's page comes from perf's recordings, which are not kept: nothing to rebuild")
        return 0
    figures, _ = tables.write_outputs(rows, args.out, meta, short="experiment" in meta, measured=False)
    made = tables.plots(figures, args.out) if "experiment" not in meta else []
    print(f"results in {args.out}: raw.csv tools.csv summary.csv results.md " + " ".join(made))
    return 0


class Runner:
    """Measures one tool at a time, with the machine's state before and after, and keeps every row."""

    def __init__(self, args, began):
        self.args = args
        self.began = began
        self.rows = []
        self.failures = []

    def minutes(self):
        return (time.monotonic() - self.began) / 60

    def out_of_time(self):
        return self.minutes() > self.args.max_minutes

    def measure(self, env, proto, tool, size, rep, pair, order):
        fn = measure.measurement(env, proto, tool, size)
        for attempt in (1, 2):  # a failed measurement is tried once more
            before = machine.Snapshot(self.args.cores)
            t0 = time.monotonic()
            try:
                got = fn()
            except Exception as e:  # noqa: BLE001 (one measurement's trouble ends only it)
                self.failures.append(f"{env.net} {proto} {tool} {size} rep {rep} (attempt {attempt}): {e}")
                print("FAILED:", self.failures[-1], file=sys.stderr)
                time.sleep(2)
                continue
            st = machine.state(before, machine.Snapshot(self.args.cores), self.args.max_steal, self.args.max_load)
            for r in got:
                r.update(rep=rep, pair=pair, order=order, **st)
            self.rows += got
            mark = " DISTURBED" if st["disturbed"] else ""
            print(f"[{self.minutes():5.1f} min] {env.net} {proto} {tool:14} {tables.label(size):>4} rep {rep + 1}: " +
                  ", ".join(f"{r['direction']} {r['mibs']:.0f} MiB/s" for r in got) +
                  f" ({time.monotonic() - t0:.1f} s, load {st['load1_after']}, steal {st['steal_pct']}%){mark}",
                  flush=True)
            return got
        return None

    def settled(self, env, proto, size, pairs):
        """Whether every ratio of this size has an interval within the target half-width."""
        quiet = not self.args.include_disturbed
        sub = [r for r in self.rows if r["net"] == env.net and r["proto"] == proto and int(r["size"]) == size]
        for first, second in pairs:
            by_cell = stats.pair_ratios(sub, first, second, quiet_only=quiet)
            for d in ("tx", "rx"):
                s = stats.comparison(by_cell, [(env.net, proto, size, d)])
                if s is None or s["n"] < 2 or s["halfwidth"] > self.args.target_halfwidth:
                    return False
        return True

    def series(self, env, proto, pairs, save):
        """Every size: pairs back to back, the order swapped each repetition, until the intervals settle."""
        for size in self.args.sizes:
            for rep in range(self.args.max_reps):
                if rep >= self.args.reps and self.settled(env, proto, size, pairs):
                    break
                k = rep % len(pairs)  # the comparisons take turns in going first
                for first, second in pairs[k:] + pairs[:k]:
                    if self.out_of_time():
                        return False
                    pair = f"{tables.label(size)}:{first}/{second}:{rep}"
                    order = (first, second) if rep % 2 == 0 else (second, first)
                    for i, tool in enumerate(order, 1):
                        if self.measure(env, proto, tool, size, rep, pair, i) is None:
                            break  # the pair is incomplete; its partner is not measured
                save()
        return True


def check_tools(args, tools):
    needed = [os.path.join(args.build, "thruvex"), os.path.join(args.build, "bench", "thruvex_bare")]
    if "thruvex-alt" in tools:
        needed.append(os.path.join(args.alt_build, "thruvex"))
    for n in needed:
        if not os.access(n, os.X_OK):
            sys.exit(f"{n} missing: build first "
                     "(cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build)")
    for t in ["taskset", "stdbuf"] + [t for t in ("iperf3", "nuttcp") if t in tools]:
        if not shutil.which(t):
            sys.exit(f"{t} missing: scripts/install-deps.sh installs it")


def main(doc=None):
    args = parse_args(doc=doc)
    if args.report_only:
        return report_only(args)
    if args.merge:
        return merge_only(args)
    choose_cores(args)
    load = machine.load1()
    if load is not None and load > 1.0 and not args.allow_load:
        sys.exit(f"the 1-minute load average is {load:.2f}: other work would disturb the measurements. "
                 "Wait for a quiet machine, or pass --allow-load to measure anyway (the tables leave out what "
                 "was disturbed)")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, measure.on_signal)
    # The script itself keeps off the two measuring cores.
    others = set(os.sched_getaffinity(0)) - set(args.cores)
    if args.runner_core is not None:
        os.sched_setaffinity(0, {args.runner_core})
    elif others:
        os.sched_setaffinity(0, {max(others)})

    if args.experiment in experiments.PROFILES:
        pairs = {}
        tools = {"thruvex", "iperf3", "bare"}
    elif args.experiment:
        exp = EXPERIMENTS[args.experiment]
        pairs = {exp["proto"]: exp["pairs"]}
        args.parts = {p for p in args.parts if p == exp["proto"] or p == "netns" and exp["proto"] == "tcp"}
        tools = {t for p in exp["pairs"] for t in p}
        if "thruvex-alt" in tools and not args.alt_build:
            sys.exit(f"--experiment {args.experiment} measures a changed thruvex: pass --alt-build DIR")
        if exp.get("needs_alt_args") and not args.alt_args:
            sys.exit(f"--experiment {args.experiment}: pass the option that turns it on with --alt-args")
    else:
        pairs, unknown = choose_pairs(args.tools, args.pairs)
        if unknown:
            sys.exit(f"--pairs: no such comparison: {', '.join(unknown)}")
        tools = {t for ps in pairs.values() for p in ps for t in p}
    check_tools(args, tools)
    if "netns" in args.parts and os.geteuid() != 0:
        print("not root: the network-namespace series is left out", file=sys.stderr)
        args.parts.discard("netns")

    meta = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
    meta.update(machine.describe(ROOT, args.cores))
    meta["build_commit"] = machine.build_commit(args.build)
    if "thruvex-alt" in tools:
        meta.update({"alt_build": args.alt_build, "alt_build_commit": machine.build_commit(args.alt_build),
                     "alt_args": args.alt_args})
    meta.update({"cores": args.cores, "reps": args.reps, "max_reps": args.max_reps,
                 "target_halfwidth": args.target_halfwidth, "sizes": args.sizes, "peer_seconds": args.peer_seconds,
                 "pair_design": "each pair back to back on the same cores, the order swapped every repetition",
                 "max_load": args.max_load, "max_steal": args.max_steal,
                 "include_disturbed": args.include_disturbed, "command": " ".join(sys.argv),
                 "iperf3": subprocess.run(["iperf3", "--version"], capture_output=True,
                                          text=True).stdout.split("\n")[0],
                 "nuttcp": subprocess.run(["nuttcp", "-V"], capture_output=True, text=True).stdout.strip()})
    if "udp" in args.parts and not args.experiment:
        meta["goals"] = [g for first in ("thruvex", "thruvex-alt") if (first, "iperf3") in pairs.get("udp", [])
                         for g in experiments.udp_goals(first)]
    elif args.experiment:
        meta["goals"] = experiments.goals(args.experiment)
    if args.experiment:
        meta["experiment"] = args.experiment
        meta["about"] = (experiments.PROFILES[args.experiment]["about"] if args.experiment in experiments.PROFILES
                         else EXPERIMENTS[args.experiment]["about"])
    runner = Runner(args, time.monotonic())
    short = bool(args.experiment)

    def save():
        meta["state"] = tables.state_summary(runner.rows)
        tables.write_outputs(runner.rows, args.out, meta, short)

    finished = True
    try:
        if args.experiment in experiments.PROFILES:
            return experiments.run_profile(args, runner, meta)
        if "netns" in args.parts:
            try:
                measure.make_namespaces(args)
            except (subprocess.CalledProcessError, OSError) as e:
                print(f"network namespaces cannot be made here ({e}): that series is left out", file=sys.stderr)
                measure.cleanup()
                args.parts.discard("netns")
        envs = []
        if "udp" in args.parts and pairs.get("udp"):
            envs.append((measure.Env(args, "loopback"), "udp"))
        if "tcp" in args.parts and pairs.get("tcp"):
            envs.append((measure.Env(args, "loopback"), "tcp"))
        if "netns" in args.parts and pairs.get("tcp"):
            envs.append((measure.Env(args, "netns"), "tcp"))
        for env, proto in envs:
            if not runner.series(env, proto, pairs[proto], save):
                finished = False
                print("time limit reached: the results hold what was measured", file=sys.stderr)
                break
    finally:
        measure.cleanup()
    meta["minutes"] = round(runner.minutes(), 1)
    meta["failures"] = runner.failures
    meta["finished"] = finished
    save()
    figures = tables.tool_figures(runner.rows)
    made = tables.plots(figures, args.out) if not short else []
    print(f"results in {args.out}: raw.csv tools.csv summary.csv results.md " + " ".join(made))
    if runner.failures:
        print(f"{len(runner.failures)} attempt(s) failed", file=sys.stderr)
    rows = runner.rows
    if not rows or (args.smoke and runner.failures):
        return 1
    if args.smoke:
        bad = [r for r in rows if float(r["mibs"]) <= 0]
        if bad:
            print(f"smoke: zero figures in {bad}", file=sys.stderr)
            return 1
        print("smoke run passed")
    return 0
