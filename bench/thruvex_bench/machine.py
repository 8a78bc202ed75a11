"""The machine's state: load, CPU steal and frequency around every measurement, and what meta.json says of the machine.

A measurement taken while other work ran on the machine is marked, so that
the tables can leave it out; the run refuses to start on a loaded machine
unless told to go on.
"""

import os
import subprocess

# Columns that every measurement's rows carry (raw.csv).
STATE_FIELDS = ["load1_before", "load1_after", "steal_pct", "steal_pct_all", "busy_pct_all", "mhz_before",
                "mhz_after", "disturbed"]

SETTINGS = ["net.core.rmem_max", "net.core.wmem_max", "net.core.rmem_default", "net.core.wmem_default",
            "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem", "net.ipv4.tcp_congestion_control", "net.ipv4.tcp_autocorking",
            "net.ipv4.udp_mem", "kernel.perf_event_paranoid"]


def read(path):
    try:
        with open(path) as fh:
            return fh.read().strip()
    except OSError:
        return None


def load1():
    text = read("/proc/loadavg")
    return float(text.split()[0]) if text else None


def cpu_times():
    """{cpu index or 'all': (steal, total)} in clock ticks, from /proc/stat."""
    out = {}
    text = read("/proc/stat") or ""
    for ln in text.splitlines():
        if not ln.startswith("cpu"):
            continue
        parts = ln.split()
        name = parts[0][3:]
        ticks = [int(x) for x in parts[1:9]]  # user nice system idle iowait irq softirq steal
        key = "all" if name == "" else int(name)
        out[key] = (ticks[7], sum(ticks), ticks[3] + ticks[4])
    return out


def mhz(cores):
    """Mean current frequency of the given cores in MHz, from cpufreq or /proc/cpuinfo; None where unreadable."""
    got = []
    for c in cores:
        khz = read(f"/sys/devices/system/cpu/cpu{c}/cpufreq/scaling_cur_freq")
        if khz and khz.isdigit():
            got.append(int(khz) / 1000.0)
    if not got:
        text = read("/proc/cpuinfo") or ""
        proc = None
        for ln in text.splitlines():
            if ln.startswith("processor"):
                proc = int(ln.split(":")[1])
            elif ln.startswith("cpu MHz") and proc in cores:
                got.append(float(ln.split(":")[1]))
    return round(sum(got) / len(got), 1) if got else None


class Snapshot:
    def __init__(self, cores):
        self.cores = cores
        self.load = load1()
        self.times = cpu_times()
        self.mhz = mhz(cores)


def _pct(part, whole):
    return round(100.0 * part / whole, 2) if whole > 0 else ""


def state(before, after, max_steal, max_load):
    """The state columns of a measurement between two snapshots, with its mark.

    It is marked as disturbed when the steal time on the measuring cores (the
    host running other guests on them) or the 1-minute load average exceeds
    its bound.
    """
    steal = total = 0
    for c in before.cores:
        if c in before.times and c in after.times:
            steal += after.times[c][0] - before.times[c][0]
            total += after.times[c][1] - before.times[c][1]
    b_all, a_all = before.times.get("all"), after.times.get("all")
    steal_all = busy_all = ""
    if b_all and a_all:
        total_all = a_all[1] - b_all[1]
        steal_all = _pct(a_all[0] - b_all[0], total_all)
        busy_all = _pct(total_all - (a_all[2] - b_all[2]), total_all)
    steal_pct = _pct(steal, total)
    loads = [x for x in (before.load, after.load) if x is not None]
    marked = (steal_pct != "" and steal_pct > max_steal) or (loads and max(loads) > max_load)
    return {"load1_before": before.load if before.load is not None else "",
            "load1_after": after.load if after.load is not None else "",
            "steal_pct": steal_pct, "steal_pct_all": steal_all, "busy_pct_all": busy_all,
            "mhz_before": before.mhz if before.mhz is not None else "",
            "mhz_after": after.mhz if after.mhz is not None else "",
            "disturbed": 1 if marked else 0}


def cpu_model():
    text = read("/proc/cpuinfo") or ""
    for ln in text.splitlines():
        if ln.startswith("model name"):
            return ln.split(":", 1)[1].strip()
    return "unknown CPU"


def settings(cores):
    out = {}
    for name in SETTINGS:
        value = read("/proc/sys/" + name.replace(".", "/"))
        if value is not None:
            out[name] = " ".join(value.split())
    for c in cores:
        gov = read(f"/sys/devices/system/cpu/cpu{c}/cpufreq/scaling_governor")
        out[f"cpu{c} cpufreq governor"] = gov if gov is not None else "not readable (no cpufreq)"
    return out


def commit(root):
    r = subprocess.run(["git", "-C", root, "rev-parse", "HEAD"], capture_output=True, text=True)
    head = r.stdout.strip() if r.returncode == 0 else "unknown"
    dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return head + (" (with uncommitted changes)" if dirty else "")


def build_source(build):
    """The source tree a CMake build directory was made from (None when its cache is unreadable)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as fh:
            for ln in fh:
                if ln.startswith("CMAKE_HOME_DIRECTORY:"):
                    return ln.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def build_commit(build):
    """The commit of the source tree a build was made from, or "unknown"."""
    src = build_source(build)
    return commit(src) if src else "unknown"


def describe(root, cores):
    """What meta.json records of the machine at the start of a run."""
    snap = Snapshot(cores)
    return {
        "machine": f"{cpu_model()}, {os.cpu_count()} CPUs, Linux {os.uname().release}",
        "commit": commit(root),
        "cpu_model": cpu_model(),
        "kernel": os.uname().release,
        "settings": settings(cores),
        "loadavg_at_start": read("/proc/loadavg"),
        "mhz_at_start": snap.mhz,
    }
