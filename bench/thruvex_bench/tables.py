"""Tables from raw.csv: per-tool figures, paired ratios with their intervals, CPU per GiB, plots.

Everything here is computed from the rows and meta.json alone, so that
`bench/run --report-only` rebuilds summary.csv, tools.csv and results.md byte
for byte from a results directory.
"""

import csv
import json
import os
import shutil
import statistics
import subprocess
import sys

from . import stats
from .machine import STATE_FIELDS

FIELDS = ["net", "proto", "tool", "size", "direction", "rep", "pair", "order", "mibs", "bytes", "sender_cpu_s",
          "receiver_cpu_s", "sender_s_per_gib", "receiver_s_per_gib", "sent_dps", "recv_dps", "loss_pct",
          "tool_loss", "socket_drops"] + STATE_FIELDS
TOOLS = {"tcp": ["thruvex", "thruvex-alt", "iperf3", "nuttcp", "bare", "bare-page", "bare-nagle", "bare-autobuf"],
         "udp": ["thruvex", "thruvex-alt", "iperf3", "iperf3-w128k", "bare", "bare-page", "bare-connected"]}
# The comparisons a table shows, where its data has pairs of them: first / second.
COMPARISONS = {
    "tcp": [("thruvex", "iperf3"), ("thruvex", "nuttcp"), ("thruvex", "bare"), ("thruvex-alt", "thruvex"),
            ("bare", "iperf3"), ("bare", "nuttcp"), ("bare-nagle", "bare"), ("bare-autobuf", "bare"),
            ("bare-page", "bare")],
    "udp": [("thruvex", "iperf3"), ("thruvex", "iperf3-w128k"), ("thruvex", "bare"), ("thruvex-alt", "thruvex"),
            ("thruvex-alt", "iperf3"), ("bare", "iperf3"), ("bare", "iperf3-w128k"), ("bare-connected", "bare"), ("bare-page", "bare")],
}
SUMMARY_FIELDS = ["net", "proto", "first", "second", "size", "direction", "n_pairs", "n_left_out", "median_ratio",
                  "ci_low", "ci_high", "halfwidth_pct", "above", "below", "sign_p", "verdict"]
TOOL_FIELDS = ["net", "proto", "tool", "size", "direction", "n", "median_mibs", "min_mibs", "max_mibs",
               "sender_s_per_gib", "receiver_s_per_gib", "sent_dps", "recv_dps", "loss_pct"]


def label(size):
    return f"{(size + 512) // 1024}k" if size % 1024 in (0, 1023) else str(size)


def f(x, fmt="%.0f"):
    return "" if x is None or x == "" else fmt % x


def med(values):
    v = [float(x) for x in values if x not in ("", None)]
    return statistics.median(v) if v else None


def tool_figures(rows):
    """Per tool, size and direction: median, spread, CPU per GiB and datagram rates of its measurements."""
    groups = {}
    for r in rows:
        groups.setdefault((r["net"], r["proto"], r["tool"], int(r["size"]), r["direction"]), []).append(r)
    out = {}
    for key, rs in groups.items():
        rates = [float(r["mibs"]) for r in rs]
        out[key] = {
            "n": len(rs), "median": statistics.median(rates), "min": min(rates), "max": max(rates),
            "snd_gib": med(r["sender_s_per_gib"] for r in rs), "rcv_gib": med(r["receiver_s_per_gib"] for r in rs),
            "sent_dps": med(r["sent_dps"] for r in rs), "recv_dps": med(r["recv_dps"] for r in rs),
            "loss": med(r["loss_pct"] for r in rs),
        }
    return out


def comparisons(rows, quiet_only, field="mibs"):
    """Every comparison with pairs in the rows: {(net, proto, first, second): {cell or total: summary}}.

    Cells are (size, direction); totals over all sizes are ("all", "tx"), ("all", "rx") and ("all", "both").
    Each summary also holds how many complete pairs were left out as disturbed.
    """
    out = {}
    nets = sorted({r["net"] for r in rows}, key=lambda n: n != "loopback")
    for net in nets:
        for proto in ("tcp", "udp"):
            for first, second in COMPARISONS[proto]:
                sub = [r for r in rows if r["net"] == net and r["proto"] == proto]
                every = stats.pair_ratios(sub, first, second, field=field)
                if not every:
                    continue
                kept = stats.pair_ratios(sub, first, second, quiet_only=True, field=field) if quiet_only else every
                res = {}
                cells = sorted(every, key=lambda c: (c[2], c[3] != "tx"))
                for c in cells:
                    res[(c[2], c[3])] = (stats.comparison(kept, [c]), len(every[c]) - len(kept.get(c, [])))
                for d in ("tx", "rx", "both"):
                    cs = [c for c in cells if d == "both" or c[3] == d]
                    left = sum(len(every[c]) - len(kept.get(c, [])) for c in cs)
                    res[("all", d)] = (stats.comparison(kept, cs), left)
                out[(net, proto, first, second)] = res
    return out


def ratio_cell(s):
    if s is None:
        return "no pair"
    return f"{s['median']:.3f} [{s['low']:.3f}, {s['high']:.3f}] {s['above']}/{s['below']} p={s['p']:.3g}"


FIELD_NAMES = {"mibs": "throughput", "sent_dps": "datagrams sent per second",
               "receiver_s_per_gib": "receiver's CPU seconds per GiB"}


def goal_lines(meta, by_field):
    """results.md's lines that hold the paired ratios against the goals of meta["goals"].

    by_field: {field: comparisons(rows, ..., field)}. A goal names a comparison (first, second), a field, a
    bound (at least, or at most with lower) and where it holds: at one cell (size and direction), over all
    sizes (size "all"), or at every size and direction (size "each").
    """
    lines = []
    for g in meta.get("goals", []):
        res = by_field.get(g.get("field", "mibs"), {}).get((g.get("net", "loopback"), g.get("proto", "udp"),
                                                            g["first"], g["second"]), {})
        if g["size"] == "each":
            cells = sorted((c for c in res if c[0] != "all"), key=lambda c: (c[0], c[1] != "tx"))
        else:
            cells = [(g["size"], g["direction"])]
        got = []
        for c in cells:
            s = res.get(c, (None, 0))[0]
            v = stats.goal_verdict(s, g["bound"], g.get("lower", False), g.get("beyond"))
            where = ("all sizes" if c[0] == "all" else label(c[0])) + " " + (
                "Tx+Rx" if c[1] == "both" else c[1].capitalize())
            got.append((where, v, s))
        verdicts = [v for _, v, _ in got]
        if not got or all(v == "no pairs" for v in verdicts):
            overall = "no pairs"
        elif any(v in ("no pairs", "too few pairs") for v in verdicts):
            overall = "too few pairs"
        elif all(v == "met" for v in verdicts):
            overall = "met"
        elif any(v == "missed" for v in verdicts):
            overall = "missed"
        else:
            overall = "open"
        lines.append(f"- {g['text']}: **{overall}**" + ("" if len(got) == 1 else
                     f" (met at {verdicts.count('met')} of {len(got)}, missed at {verdicts.count('missed')})"))
        lines += [f"  - {where}: {v}" + (f", {ratio_cell(s)}" if s else "") for where, v, s in got]
    if lines:
        lines = ["## Against the goals", "",
                 "met: the whole 95% interval lies on the goal's side of its bound; missed: the whole interval "
                 "lies short of it; open: the interval holds the bound, so the pairs cannot tell; fewer than "
                 f"{stats.MIN_PAIRS} pairs say nothing.", ""] + lines + [""]
    return lines


def markdown(figures, compared, meta, short=False, cpu=None, dps=None):
    reps = meta.get("reps")
    rep_text = (f"{meta['reps']} to {meta['max_reps']} repetitions per pair, more while an interval's half-width "
                f"was above {100 * meta['target_halfwidth']:.0f}%" if "max_reps" in meta else f"{reps} repetitions")
    lines = [f"# thruvex benchmark results ({meta['date']})", "",
             f"Machine: {meta['machine']}. " +
             (series_text(meta) if "series" in meta else
              f"Server on core {meta['cores'][0]}, client on core {meta['cores'][1]}") + f"; {rep_text}.", ""]
    if meta.get("experiment"):
        lines += [f"Experiment `{meta['experiment']}`: {meta['about']}", ""]
    if meta.get("alt_build"):
        opts = f" with `{meta['alt_args']}` on both ends" if meta.get("alt_args") else ""
        lines += [f"thruvex: the build of commit {meta.get('build_commit', 'unknown')} (--build); thruvex-alt: "
                  f"the build of commit {meta.get('alt_build_commit', 'unknown')} (--alt-build){opts}.", ""]
    if "commit" in meta:
        start = ("; ".join(f"{', '.join(s['series'])} {s.get('loadavg_at_start')}" for s in meta["series"])
                 if "series" in meta else meta.get("loadavg_at_start"))
        lines += [f"Commit {meta['commit']}; load average at the start {start}.", ""]
    paired = "pair_design" in meta
    lines += ["Ratios: the first tool's throughput over the second's, one ratio per pair " +
              ("(the two measured back to back on the same cores, the order swapped from one repetition to the "
               "next)" if paired else
               "(this run measured every tool once per repetition, so a pair is the two tools' measurements of "
               "the same repetition, size and direction, minutes apart)") +
              f"; each cell: median ratio [95% bootstrap interval ({stats.BOOTSTRAP_RESAMPLES} resamples, fixed "
              "seed)] pairs above/below 1, two-sided sign test p. Over all sizes the bootstrap resamples each "
              "size apart. summary.csv's verdict says ahead or behind only where the interval excludes 1 and the "
              "sign test gives p < 0.05, and asks for six pairs at least; otherwise the ratio is level within the "
              "noise.", ""]
    if meta.get("include_disturbed") is False:
        lines += ["Pairs with a measurement marked as disturbed (steal or load over its bound, see raw.csv's "
                  "`disturbed`) are left out of the ratios; the throughput tables hold every measurement.", ""]
    elif meta.get("include_disturbed"):
        lines += ["Measurements marked as disturbed are kept in the ratios (--include-disturbed).", ""]
    else:
        lines += ["This run did not record the machine's state, so nothing could be left out as disturbed.", ""]
    if meta.get("finished") is False:
        lines += ["The run reached its time limit (--max-minutes) before every size was done: the tables hold what "
                  "was measured.", ""]
    if meta.get("failures"):
        lines += [f"{len(meta['failures'])} measurement attempt(s) failed (meta.json lists them); a failed attempt "
                  "is made once more, and a pair whose measurement failed twice is left out.", ""]
    lines += ["Tx: the client sends; Rx: the server sends.", ""]
    nets = sorted({k[0] for k in figures}, key=lambda n: n != "loopback")
    for net in nets:
        for proto in ("tcp", "udp"):
            keys = [k for k in figures if k[0] == net and k[1] == proto]
            if not keys:
                continue
            tools = [t for t in TOOLS[proto] if any(k[2] == t for k in keys)]
            sizes = sorted({k[3] for k in keys})
            lines += [f"## {proto.upper()} on {net}: throughput, MiB/s, median (min-max) of n", ""]
            lines += ["| size | dir | " + " | ".join(tools) + " |", "|" + "---|" * (len(tools) + 2)]
            for size in sizes:
                for d in ("tx", "rx"):
                    cells = []
                    for t in tools:
                        s = figures.get((net, proto, t, size, d))
                        cells.append(f"{s['median']:.0f} ({s['min']:.0f}-{s['max']:.0f}) of {s['n']}" if s else "")
                    lines.append(f"| {label(size)} | {d.capitalize()} | " + " | ".join(cells) + " |")
            lines.append("")
            comps = [k for k in compared if k[0] == net and k[1] == proto]
            if comps:
                lines += [f"## {proto.upper()} on {net}: paired ratios", ""]
                lines += ["| size | dir | " + " | ".join(f"{k[2]} / {k[3]}" for k in comps) + " |",
                          "|" + "---|" * (len(comps) + 2)]
                order = sorted({c for k in comps for c in compared[k] if c[0] != "all"},
                               key=lambda c: (c[0], c[1] != "tx"))
                for cell in order + [("all", "tx"), ("all", "rx"), ("all", "both")]:
                    cells = [ratio_cell(compared[k].get(cell, (None, 0))[0]) for k in comps]
                    size = label(cell[0]) if cell[0] != "all" else "all"
                    d = "Tx+Rx" if cell[1] == "both" else cell[1].capitalize()
                    lines.append(f"| {size} | {d} | " + " | ".join(cells) + " |")
                lines.append("")
                widest = []
                for k in comps:
                    hw = [s["halfwidth"] for c, (s, _) in compared[k].items()
                          if c[0] != "all" and s and s["halfwidth"] is not None]
                    left = sum(n for c, (_, n) in compared[k].items() if c[0] != "all")
                    reached = f"{100 * max(hw):.1f}%" if hw else "none"
                    widest.append(f"{k[2]} / {k[3]} {reached}" + (f" ({left} pairs left out)" if left else ""))
                lines += ["Widest half-width of a size's interval: " + "; ".join(widest) + ".", ""]
            # An experiment with a changed thruvex shows its datagram rates and CPU like the full run.
            if short and not meta.get("alt_build"):
                continue
            dps_comps = [k for k in (dps or {}) if k[0] == net and k[1] == proto]
            if proto == "udp" and dps_comps and meta.get("alt_build"):
                lines += [f"## UDP on {net}: datagrams sent per second, paired ratios", ""]
                lines += ["| size | dir | " + " | ".join(f"{k[2]} / {k[3]}" for k in dps_comps) + " |",
                          "|" + "---|" * (len(dps_comps) + 2)]
                order = sorted({c for k in dps_comps for c in dps[k] if c[0] != "all"},
                               key=lambda c: (c[0], c[1] != "tx"))
                for cell in order + [("all", "tx"), ("all", "rx"), ("all", "both")]:
                    cells = [ratio_cell(dps[k].get(cell, (None, 0))[0]) for k in dps_comps]
                    size = label(cell[0]) if cell[0] != "all" else "all"
                    d = "Tx+Rx" if cell[1] == "both" else cell[1].capitalize()
                    lines.append(f"| {size} | {d} | " + " | ".join(cells) + " |")
                lines.append("")
            if proto == "udp":
                lines += [f"## UDP on {net}: datagrams per second (thousands) sent / received, loss %", ""]
                lines += ["| size | dir | " + " | ".join(tools) + " |", "|" + "---|" * (len(tools) + 2)]
                for size in sizes:
                    for d in ("tx", "rx"):
                        cells = []
                        for t in tools:
                            s = figures.get((net, proto, t, size, d))
                            if not s:
                                cells.append("")
                                continue
                            sent = f(s["sent_dps"] and s["sent_dps"] / 1000, "%.1f") or "?"
                            cells.append(f"{sent} / {s['recv_dps'] / 1000:.1f}, {f(s['loss'], '%.2f')}%")
                        lines.append(f"| {label(size)} | {d.capitalize()} | " + " | ".join(cells) + " |")
                lines.append("")
            lines += [f"## {proto.upper()} on {net}: receivers' CPU seconds (user + system) per GiB received", ""]
            lines += ["| size | dir | " + " | ".join(tools) + " |", "|" + "---|" * (len(tools) + 2)]
            for size in sizes:
                for d in ("tx", "rx"):
                    got = (figures.get((net, proto, t, size, d)) for t in tools)
                    cells = [f(s and s["rcv_gib"], "%.3f") for s in got]
                    lines.append(f"| {label(size)} | {d.capitalize()} | " + " | ".join(cells) + " |")
            lines.append("")
            cpu_comps = [k for k in (cpu or {}) if k[0] == net and k[1] == proto]
            if cpu_comps:
                per_size = []
                if meta.get("alt_build"):
                    per_size = sorted({c for k in cpu_comps for c in cpu[k] if c[0] != "all"},
                                      key=lambda c: (c[0], c[1] != "tx"))
                lines += [f"## {proto.upper()} on {net}: receivers' CPU per GiB, paired ratios" +
                          ("" if per_size else " over all sizes"), "",
                          "Below 1: the first tool's receiver needs less CPU for the same data.", ""]
                lines += ["| dir | " + " | ".join(f"{k[2]} / {k[3]}" for k in cpu_comps) + " |",
                          "|" + "---|" * (len(cpu_comps) + 1)]
                for cell in per_size + [("all", "tx"), ("all", "rx"), ("all", "both")]:
                    d = "Tx+Rx" if cell[1] == "both" else cell[1].capitalize()
                    size = "" if cell[0] == "all" else f"{label(cell[0])} "
                    lines.append(f"| {size}{d} | " + " | ".join(ratio_cell(cpu[k].get(cell, (None, 0))[0])
                                                                 for k in cpu_comps) + " |")
                lines.append("")
            lines += [f"## {proto.upper()} on {net}: senders' CPU seconds per GiB, beside the throughput they restate",
                      "", "A sender is busy for its whole phase, so its CPU per GiB is about the phase's length over "
                      "the data moved: it says again what the throughput says.", ""]
            lines += ["| size | dir | " + " | ".join(tools) + " |", "|" + "---|" * (len(tools) + 2)]
            for size in sizes:
                for d in ("tx", "rx"):
                    cells = []
                    for t in tools:
                        s = figures.get((net, proto, t, size, d))
                        cells.append(f"{f(s['snd_gib'], '%.3f')} at {s['median']:.0f} MiB/s" if s else "")
                    lines.append(f"| {label(size)} | {d.capitalize()} | " + " | ".join(cells) + " |")
            lines.append("")
    lines += goal_lines(meta, {"mibs": compared, "receiver_s_per_gib": cpu or {}, "sent_dps": dps or {}})
    lines += machine_section(meta)
    return "\n".join(lines) + "\n"


def machine_section(meta):
    st = meta.get("state")
    if not st:
        return []
    return ["## The machine during the run", "",
            f"{st['measurements']} measurements, {st['disturbed']} marked as disturbed (steal above "
            f"{meta['max_steal']}% on the measuring cores or 1-minute load above {meta['max_load']}); load average "
            f"{st['load_min']}-{st['load_max']}, steal on the measuring cores up to {st['steal_max']}%, "
            f"frequency {st['mhz']}.", ""]


def state_summary(rows):
    """The range of the machine's state over the rows that carry it (for meta.json)."""
    have = [r for r in rows if str(r.get("load1_before", "")) != ""]
    if not have:
        return None
    seen = {}
    for r in have:
        seen[(r["net"], r["proto"], r["tool"], r["size"], r.get("pair"), r.get("order"))] = r
    loads = [float(r[k]) for r in have for k in ("load1_before", "load1_after") if str(r.get(k, "")) != ""]
    steal = [float(r["steal_pct"]) for r in have if str(r.get("steal_pct", "")) != ""]
    mhz = sorted({float(r[k]) for r in have for k in ("mhz_before", "mhz_after") if str(r.get(k, "")) != ""})
    return {"measurements": len(seen), "disturbed": sum(1 for r in seen.values() if stats.disturbed(r)),
            "load_min": min(loads), "load_max": max(loads), "steal_max": max(steal) if steal else "unknown",
            "mhz": f"{mhz[0]:.0f}-{mhz[-1]:.0f} MHz" if mhz else "not readable"}


# What every series of one merged result must share: the same program, machine and rules.
MERGE_SAME = ("commit", "build_commit", "alt_build_commit", "alt_args", "machine", "kernel", "sizes", "peer_seconds", "reps", "max_reps", "target_halfwidth",
              "max_load", "max_steal", "include_disturbed", "pair_design", "iperf3", "nuttcp")
SERIES_KEYS = ("date", "cores", "command", "minutes", "finished", "loadavg_at_start", "mhz_at_start")


def merge(parts):
    """One result from the results of several runs [(rows, meta)], each of its own series.

    Returns (rows, meta, None), or (None, None, reason) when the runs cannot be one result: a series
    (network and protocol) measured by two of them, an experiment, or a run whose program, machine or
    rules differ from the first's. The merged meta keeps the shared fields, and per run its series,
    cores, command, start, length, failures and whether it finished; the failures are also listed
    together, and the machine's state is taken over all rows again.
    """
    if len(parts) < 2:
        return None, None, "merging needs two results directories at least"
    seen = {}
    rows, series, failures = [], [], []
    first = parts[0][1]
    for i, (part_rows, meta) in enumerate(parts):
        if meta.get("experiment"):
            return None, None, f"result {i + 1} is the experiment {meta['experiment']}, not a comparison"
        for k in MERGE_SAME:
            if meta.get(k) != first.get(k):
                return None, None, f"result {i + 1} differs from the first in {k}: {meta.get(k)!r} != {first.get(k)!r}"
        kinds = sorted({(r["net"], r["proto"]) for r in part_rows})
        for kind in kinds:
            if kind in seen:
                return None, None, f"{kind[1]} on {kind[0]} is in result {seen[kind] + 1} and result {i + 1}"
            seen[kind] = i
        rows += part_rows
        entry = {"series": [f"{proto} on {net}" for net, proto in kinds]}
        entry.update({k: meta[k] for k in SERIES_KEYS if k in meta})
        entry["failures"] = meta.get("failures", [])
        series.append(entry)
        failures += meta.get("failures", [])
    merged = {k: v for k, v in first.items() if k not in SERIES_KEYS + ("failures", "state")}
    merged["date"] = min(m["date"] for _, m in parts)
    merged["series"] = series
    merged["failures"] = failures
    merged["finished"] = all(m.get("finished", True) for _, m in parts)
    merged["minutes"] = max(m.get("minutes", 0) for _, m in parts)
    merged["state"] = state_summary(rows)
    return rows, merged, None


def series_text(meta):
    """The sentence of results.md that says where a merged result's series ran."""
    each = "; ".join(f"{', '.join(s['series'])}: server on core {s['cores'][0]}, client on core {s['cores'][1]}, "
                     f"from {s['date']} for {s.get('minutes', '?')} min" for s in meta["series"])
    return f"The series ran as {len(meta['series'])} runs, each on cores of its own ({each})"


def plots(figures, outdir):
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no plots", file=sys.stderr)
        return []
    made = []
    series = sorted({(k[0], k[1], k[4]) for k in figures})
    for net, proto, d in series:
        tools = [t for t in TOOLS[proto] if any(k[:3] == (net, proto, t) and k[4] == d for k in figures)]
        name = f"{net}-{proto}-{d}.png"
        script = [
            "set terminal pngcairo size 900,560",
            f"set output '{os.path.join(outdir, name)}'",
            f"set title '{proto.upper()} on {net}, {'Tx (client sends)' if d == 'tx' else 'Rx (server sends)'}: "
            "median and spread'",
            "set xlabel 'block size (bytes)'", "set ylabel 'MiB/s'", "set logscale x 2", "set grid",
            "set key left top", "set yrange [0:*]",
            "plot " + ", ".join(f"'-' using 1:2:3:4 with yerrorlines title '{t}'" for t in tools),
        ]
        for t in tools:
            for size in sorted({k[3] for k in figures if k[:3] == (net, proto, t) and k[4] == d}):
                s = figures[(net, proto, t, size, d)]
                script.append(f"{size} {s['median']:.3f} {s['min']:.3f} {s['max']:.3f}")
            script.append("e")
        r = subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, capture_output=True)
        if r.returncode != 0:
            print(f"gnuplot: {r.stderr}", file=sys.stderr)
        else:
            made.append(name)
    return made


def write_outputs(rows, outdir, meta, short=False, measured=True):
    """tools.csv, summary.csv and results.md of a results directory; raw.csv and meta.json too when measured."""
    os.makedirs(outdir, exist_ok=True)
    if measured:
        with open(os.path.join(outdir, "raw.csv"), "w", newline="") as fh:
            w = csv.DictWriter(fh, fieldnames=FIELDS, extrasaction="ignore", restval="")
            w.writeheader()
            w.writerows(rows)
    figures = tool_figures(rows)
    compared = comparisons(rows, quiet_only=meta.get("include_disturbed") is False)
    cpu = comparisons(rows, quiet_only=meta.get("include_disturbed") is False, field="receiver_s_per_gib")
    dps = comparisons(rows, quiet_only=meta.get("include_disturbed") is False, field="sent_dps")
    with open(os.path.join(outdir, "tools.csv"), "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(TOOL_FIELDS)
        for k in sorted(figures):
            s = figures[k]
            w.writerow(list(k) + [s["n"], f(s["median"], "%.2f"), f(s["min"], "%.2f"), f(s["max"], "%.2f"),
                                  f(s["snd_gib"], "%.4f"), f(s["rcv_gib"], "%.4f"), f(s["sent_dps"]),
                                  f(s["recv_dps"]), f(s["loss"], "%.3f")])
    with open(os.path.join(outdir, "summary.csv"), "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(SUMMARY_FIELDS)
        for k, res in compared.items():
            for cell, (s, left) in res.items():
                if s is None:
                    w.writerow(list(k) + list(cell) + [0, left] + [""] * 8)
                    continue
                hw = f(s["halfwidth"] and 100 * s["halfwidth"], "%.1f")
                w.writerow(list(k) + list(cell) + [s["n"], left, f(s["median"], "%.4f"), f(s["low"], "%.4f"),
                                                   f(s["high"], "%.4f"), hw, s["above"], s["below"],
                                                   f(s["p"], "%.4g"), s["verdict"]])
    with open(os.path.join(outdir, "results.md"), "w") as fh:
        fh.write(markdown(figures, compared, meta, short, cpu, dps))
    if meta.get("alt_build"):
        # The other fields' paired ratios as data: datagrams sent per second and the receivers' CPU per GiB.
        with open(os.path.join(outdir, "summary-fields.csv"), "w", newline="") as fh:
            w = csv.writer(fh)
            w.writerow(["field"] + SUMMARY_FIELDS)
            for field, got in (("sent_dps", dps), ("receiver_s_per_gib", cpu)):
                for k, res in got.items():
                    for cell, (s, left) in res.items():
                        if s is None:
                            continue
                        hw = f(s["halfwidth"] and 100 * s["halfwidth"], "%.1f")
                        w.writerow([field] + list(k) + list(cell) +
                                   [s["n"], left, f(s["median"], "%.4f"), f(s["low"], "%.4f"), f(s["high"], "%.4f"),
                                    hw, s["above"], s["below"], f(s["p"], "%.4g"), s["verdict"]])
    if measured:
        with open(os.path.join(outdir, "meta.json"), "w") as fh:
            json.dump(meta, fh, indent=1)
    return figures, compared
