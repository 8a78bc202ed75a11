"""Measurements: the processes of every tool, started pinned and fresh, read and ended.

Each measurement function returns a list of rows (dicts), one per direction.
Direction "tx": the client sends; "rx": the server sends. Sender and
receiver CPU are in seconds; bytes are those that arrived. Every process and
namespace started here is remembered and ended on any way out (cleanup()).
"""

import json
import os
import re
import select
import shlex
import signal
import subprocess
import time

SIZES = [1024, 2048, 4096, 8192, 16384, 32767]
TICK = os.sysconf("SC_CLK_TCK")
GIB = 1024.0**3
MIB = 1024.0**2

# Ports: thruvex 40000-40099 (TCP port and UDP port + 1), iperf3 40200-40299,
# nuttcp 40300-40399 (control and data), bare loop 40400-40499. Each run takes
# the next pair, so that no port is bound again while its last connection may
# still be in TIME_WAIT.
PORT_BASE = {"thruvex": 40000, "thruvex-alt": 40000, "iperf3": 40200, "iperf3-w128k": 40200, "nuttcp": 40300,
             "bare": 40400, "bare-page": 40400, "bare-connected": 40400, "bare-nagle": 40400, "bare-autobuf": 40400}

# Variants for comparisons of one change (--tools): thruvex-alt is the thruvex
# of --alt-build; bare-page is the bare loop with its buffer on a page
# boundary; bare-connected (UDP) connects its sending socket, as iperf3 does;
# bare-nagle (TCP) leaves TCP_NODELAY off; bare-autobuf leaves the socket
# buffer sizes to the system.
BARE_VARIANTS = {"bare": {}, "bare-page": {"BARE_OFFSET": "0"}, "bare-connected": {"BARE_CONNECT": "1"},
                 "bare-nagle": {"BARE_NODELAY": "0"}, "bare-autobuf": {"BARE_SOCKBUF": "0"}}
_port_turn = {}


def ports_in_use():
    used = set()
    for kind in ("tcp", "udp"):
        try:
            with open(f"/proc/net/{kind}") as fh:
                for ln in fh.read().splitlines()[1:]:
                    used.add(int(ln.split()[1].rsplit(":", 1)[1], 16))
        except (OSError, IndexError, ValueError):
            pass
    return used


def next_port(tool):
    """The next pair of ports of this tool's range that no socket uses (TIME_WAIT included).

    The range lies among the ephemeral ports, so a burst of connections
    elsewhere on the machine can fill it for a while: then wait (up to 90 s).
    """
    base = PORT_BASE[tool]
    deadline = time.monotonic() + 90
    while True:
        used = ports_in_use()
        for _ in range(50):
            n = _port_turn.get(base, os.getpid() % 50)
            _port_turn[base] = (n + 1) % 50
            port = base + 2 * n
            if port not in used and port + 1 not in used:
                return port
        if time.monotonic() > deadline:
            raise RuntimeError(f"no free port pair in {base}-{base + 99}")
        time.sleep(2)


# ---------------------------------------------------------------------------
# Processes: everything started here is remembered and ended on the way out.

children = []
namespaces = []


def start(argv, ns=None, core=None, stdout=subprocess.PIPE, extra_env=None):
    cmd = list(argv)
    if ns:
        cmd = ["ip", "netns", "exec", ns] + cmd
    if core is not None:
        cmd = ["taskset", "-c", str(core)] + cmd
    env = dict(os.environ, **extra_env) if extra_env else None
    p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    p.rusage = None
    p.cmd = cmd
    children.append(p)
    return p


class _NoRusage:
    ru_utime = ru_stime = 0.0


NO_RUSAGE = _NoRusage()


def reap(p, timeout):
    """Waits for p (killing it after timeout seconds); returns (status, rusage)."""
    deadline = time.monotonic() + timeout
    while True:
        if p.returncode is not None and p.rusage is not None:
            return p.returncode, p.rusage
        try:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        except ChildProcessError:  # already reaped by Popen.poll(): no rusage left
            p.returncode = p.returncode if p.returncode is not None else -1
            p.rusage = NO_RUSAGE
            if p in children:
                children.remove(p)
            return p.returncode, p.rusage
        if pid == p.pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            p.rusage = ru
            if p in children:
                children.remove(p)
            return p.returncode, ru
        if time.monotonic() > deadline:
            try:
                p.kill()
            except ProcessLookupError:
                pass
            timeout = 5
            deadline = time.monotonic() + 5
            p.timed_out = True
        time.sleep(0.02)


def stop(p, sig=signal.SIGINT, timeout=5):
    if p.returncode is None:
        try:
            p.send_signal(sig)
        except ProcessLookupError:
            pass
    return reap(p, timeout)


def cpu_seconds(ru):
    return ru.ru_utime + ru.ru_stime


def stat_cpu(pid):
    """user + system seconds of a running process (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return None


def cleanup():
    for p in list(children):
        try:
            stop(p, signal.SIGKILL, 3)
        except ChildProcessError:
            pass
    children.clear()
    for ns in list(namespaces):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        namespaces.remove(ns)


def on_signal(sig, frame):
    raise SystemExit(128 + sig)


# ---------------------------------------------------------------------------
# Readiness: a server is ready when its socket shows in its own /proc/PID/net.


def hex_addr(addr):
    a = [int(x) for x in addr.split(".")]
    return "%02X%02X%02X%02X" % (a[3], a[2], a[1], a[0])


def sockets(pid, kind):
    try:
        with open(f"/proc/{pid}/net/{kind}") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return []
    return [ln.split() for ln in lines]


def wait_listening(p, port, kind="tcp", timeout=5.0):
    want = ":%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if p.returncode is not None or os.wait4(p.pid, os.WNOHANG)[0] == p.pid:
            p.returncode = p.returncode if p.returncode is not None else -1
            p.rusage = NO_RUSAGE
            if p in children:
                children.remove(p)
            raise RuntimeError(f"{' '.join(p.cmd)} ended: {p.stderr.read().decode(errors='replace')}")
        for f in sockets(p.pid, kind):
            if f[1].endswith(want) and (kind != "tcp" or f[3] == "0A"):
                return
        time.sleep(0.02)
    raise RuntimeError(f"{' '.join(p.cmd)}: port {port} not ready")


def udp_drops(pid, addr, port):
    want = "%s:%04X" % (hex_addr(addr), port)
    for f in sockets(pid, "udp"):
        if f[1] == want:
            return int(f[-1])
    return None


# ---------------------------------------------------------------------------
# Reading a client's output as it comes, to sample CPU at phase boundaries.


class Stream:
    def __init__(self, p):
        self.p = p
        self.text = ""

    def until(self, pattern, timeout):
        """Reads until pattern (a regex) matches the text read so far."""
        deadline = time.monotonic() + timeout
        fd = self.p.stdout.fileno()
        while not re.search(pattern, self.text):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([fd], [], [], min(left, 0.5))
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return bool(re.search(pattern, self.text))
                self.text += chunk.decode(errors="replace")
        return True

    def rest(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.p.stdout.fileno()
        while time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self.text += chunk.decode(errors="replace")
        return self.text


UNITS = {"Byte/s": 1.0, "KByte/s": 1024.0, "MByte/s": MIB, "GByte/s": GIB}
FIGURE = r"([0-9.]+) (Byte/s|KByte/s|MByte/s|GByte/s)"


def mib(value, unit):
    return float(value) * UNITS[unit] / MIB


# ---------------------------------------------------------------------------
# Measurements. Each returns a list of rows (dicts), one per direction.
# Direction "tx": the client sends; "rx": the server sends. Sender and
# receiver CPU are in seconds; bytes are those that arrived.


class Env:
    def __init__(self, args, net):
        self.args = args
        self.net = net  # "loopback" or "netns"
        self.server_core, self.client_core = args.cores
        self.secs = args.peer_seconds
        if net == "loopback":
            self.ns_server = self.ns_client = None
            self.server_addr, self.client_addr = "127.0.0.1", "127.0.0.2"
        else:
            self.ns_server, self.ns_client = args.ns_names
            self.server_addr, self.client_addr = "198.18.0.1", "198.18.0.2"
        self.thruvex = os.path.join(args.build, "thruvex")
        self.thruvex_alt = os.path.join(args.alt_build, "thruvex") if args.alt_build else None
        # Options that thruvex-alt gets on both ends (an opt-in of the changed build, such as batching).
        self.alt_args = shlex.split(getattr(args, "alt_args", None) or "")
        self.bare = os.path.join(args.build, "bench", "thruvex_bare")
        self.on_client = None  # called once as the next client starts (the profile's recorders)

    def binary(self, tool):
        return self.thruvex_alt if tool == "thruvex-alt" else self.thruvex

    def options(self, tool):
        """The extra options of this thruvex on both ends."""
        return list(self.alt_args) if tool == "thruvex-alt" else []

    def server(self, argv, **kw):
        return start(argv, ns=self.ns_server, core=self.server_core, **kw)

    def client(self, argv, **kw):
        if self.on_client:
            hook, self.on_client = self.on_client, None
            hook()
        return start(argv, ns=self.ns_client, core=self.client_core, **kw)


def row(env, proto, tool, size, direction, mibs, moved, snd_cpu, rcv_cpu, **extra):
    """One raw.csv row. tool_loss is the loss the tool itself reports, in percent of the datagrams sent;
    socket_drops is the receiving socket's drop count over the phase, where it was read."""
    r = {
        "net": env.net, "proto": proto, "tool": tool, "size": size, "direction": direction,
        "mibs": round(mibs, 3), "bytes": int(moved),
        "sender_cpu_s": round(snd_cpu, 4) if snd_cpu is not None else "",
        "receiver_cpu_s": round(rcv_cpu, 4) if rcv_cpu is not None else "",
        "sender_s_per_gib": round(snd_cpu / (moved / GIB), 4) if snd_cpu is not None and moved > 0 else "",
        "receiver_s_per_gib": round(rcv_cpu / (moved / GIB), 4) if rcv_cpu is not None and moved > 0 else "",
    }
    for k in ("sent_dps", "recv_dps", "loss_pct", "tool_loss", "socket_drops"):
        r[k] = extra.get(k, "")
    return r


def thruvex_argv(binary, proto, extra, size, port, server_addr, client_addr):
    """(server argv, client argv) of one thruvex measurement; extra options go to both ends."""
    p = "-u" if proto == "udp" else "-t"
    server = ["stdbuf", "-oL", binary, "-s", p] + list(extra) + ["-h", server_addr, "-p", str(port)]
    client = [binary, p] + list(extra) + ["-K", "-b", str(size)]
    client += ["-h", client_addr] if proto == "udp" else []
    return server, client + ["-p", str(port), server_addr]


def thruvex_tcp(env, size, tool="thruvex"):
    binary = env.binary(tool)
    port = next_port(tool)
    sargv, cargv = thruvex_argv(binary, "tcp", env.options(tool), size, port, env.server_addr, env.client_addr)
    srv = env.server(sargv)
    try:
        wait_listening(srv, port)
        s0 = stat_cpu(srv.pid)
        cli = env.client(cargv)
        out = Stream(cli)
        ok = out.until(r" Tx, ", 30)
        c_tx, s_tx = stat_cpu(cli.pid), stat_cpu(srv.pid)
        out.rest(30)
        status, ru = reap(cli, 30)
        s_end = stat_cpu(srv.pid)
    finally:
        stop(srv)
    m = re.search(r"bytes: +" + FIGURE + r" Tx, +" + FIGURE + r" Rx\.", out.text)
    if not ok or not m or status != 0:
        raise RuntimeError(f"thruvex TCP {size}: {out.text!r} {cli.stderr.read().decode(errors='replace')}")
    tx, rx = mib(m[1], m[2]), mib(m[3], m[4])
    c_all = cpu_seconds(ru)
    # The bytes moved: the rate times the 6-second phase (thruvex prints rates only).
    return [
        row(env, "tcp", tool, size, "tx", tx, tx * MIB * 6, c_tx, s_tx - s0),
        row(env, "tcp", tool, size, "rx", rx, rx * MIB * 6, s_end - s_tx, c_all - c_tx),
    ]


def iperf3_run(env, size, reverse, udp=False, window=True):
    tool = "iperf3-w128k" if udp and window else "iperf3"
    port = next_port(tool)
    srv = env.server(["iperf3", "-s", "-1", "-B", env.server_addr, "-p", str(port)], stdout=subprocess.DEVNULL)
    try:
        wait_listening(srv, port)
        argv = ["iperf3", "-c", env.server_addr, "-p", str(port), "-l", str(size), "-t", str(env.secs), "-J"]
        argv += ["-u", "-b", "0"] if udp else ["-w", "128K", "-N"]
        if udp and window:
            argv += ["-w", "128K"]
        if reverse:
            argv.append("-R")
        cli = env.client(argv)
        text = Stream(cli).rest(env.secs + 30)
        status, cru = reap(cli, 10)
        sstatus, sru = reap(srv, 10)
    finally:
        stop(srv)
    try:
        end = json.loads(text)["end"]
    except (ValueError, KeyError):
        raise RuntimeError(f"iperf3 {size}: {text[-500:]!r}")
    snd_cpu, rcv_cpu = (cpu_seconds(sru), cpu_seconds(cru)) if reverse else (cpu_seconds(cru), cpu_seconds(sru))
    direction = "rx" if reverse else "tx"
    rcv = end["sum_received"]
    if not udp:
        return [row(env, "tcp", tool, size, direction, rcv["bytes"] / rcv["seconds"] / MIB, rcv["bytes"],
                    snd_cpu, rcv_cpu)]
    snt = end["sum_sent"]
    got = rcv["packets"] - rcv["lost_packets"]
    return [row(env, "udp", tool, size, direction, got * size / snt["seconds"] / MIB, got * size,
                snd_cpu, rcv_cpu, sent_dps=round(snt["packets"] / snt["seconds"]),
                recv_dps=round(got / snt["seconds"]),
                loss_pct=round(100.0 * rcv["lost_packets"] / max(snt["packets"], 1), 3),
                tool_loss=round(rcv["lost_percent"], 3))]


def nuttcp_run(env, size, reverse):
    port = next_port("nuttcp")
    # nuttcp 6.1 has no option for its server's address: it listens on every
    # address for the one connection of its one-shot mode, and ends after it.
    srv = env.server(["nuttcp", "-1", "--nofork", "-P", str(port), "-p", str(port + 1)], stdout=subprocess.DEVNULL)
    try:
        wait_listening(srv, port)
        argv = ["nuttcp", "-r" if reverse else "-t", "-P", str(port), "-p", str(port + 1), f"-l{size}", "-w128",
                "-D", f"-T{env.secs}", "-fparse", env.server_addr]
        cli = env.client(argv)
        text = Stream(cli).rest(env.secs + 30)
        status, cru = reap(cli, 10)
        sstatus, sru = reap(srv, 10)
    finally:
        stop(srv)
    m = re.search(r"megabytes=([0-9.]+) real_seconds=([0-9.]+) rate_Mbps=([0-9.]+)", text)
    if not m:
        raise RuntimeError(f"nuttcp {size}: {text!r}")
    rate = float(m[3]) * 1e6 / 8 / MIB
    moved = float(m[1]) * MIB
    snd_cpu, rcv_cpu = (cpu_seconds(sru), cpu_seconds(cru)) if reverse else (cpu_seconds(cru), cpu_seconds(sru))
    return [row(env, "tcp", "nuttcp", size, "rx" if reverse else "tx", rate, moved, snd_cpu, rcv_cpu)]


def parse_bare(text, what):
    m = re.search(r"bytes=(\d+) blocks=(\d+) seconds=([0-9.]+)", text)
    if not m:
        raise RuntimeError(f"bare loop {what}: {text!r}")
    return int(m[1]), int(m[2]), float(m[3])


def bare_tcp(env, size, reverse, tool="bare"):
    port = next_port(tool)
    xe = BARE_VARIANTS[tool]
    # The server listens; in Tx the client sends, in Rx the server does.
    srv = env.server([env.bare, "tcp", "listen", "send" if reverse else "recv", env.server_addr, str(port), str(size),
                      str(env.secs)], extra_env=xe)
    try:
        wait_listening(srv, port)
        cli = env.client([env.bare, "tcp", "connect", "recv" if reverse else "send", env.server_addr, str(port),
                          str(size), str(env.secs)], extra_env=xe)
        ctext = Stream(cli).rest(env.secs + 30)
        _, cru = reap(cli, 10)
        stext = Stream(srv).rest(10)
        _, sru = reap(srv, 10)
    finally:
        stop(srv)
    rtext = ctext if reverse else stext
    moved, _, secs = parse_bare(rtext, "receiver")
    snd_cpu, rcv_cpu = (cpu_seconds(sru), cpu_seconds(cru)) if reverse else (cpu_seconds(cru), cpu_seconds(sru))
    return [row(env, "tcp", tool, size, "rx" if reverse else "tx", moved / secs / MIB, moved, snd_cpu, rcv_cpu)]


def thruvex_udp(env, size, tool="thruvex"):
    binary = env.binary(tool)
    port = next_port(tool)
    uport = port + 1
    sargv, cargv = thruvex_argv(binary, "udp", env.options(tool), size, port, env.server_addr, env.client_addr)
    srv = env.server(sargv)
    try:
        wait_listening(srv, uport)
        s0 = stat_cpu(srv.pid)
        cli = env.client(cargv)
        out = Stream(cli)
        out.until(r"bytes: ", 10)
        sd0 = udp_drops(srv.pid, env.server_addr, uport)
        ok = out.until(r" Tx, ", 30)
        c_tx, s_tx = stat_cpu(cli.pid), stat_cpu(srv.pid)
        sd1 = udp_drops(srv.pid, env.server_addr, uport)
        cd0 = udp_drops(cli.pid, env.client_addr, uport)
        ok = out.until(r" Rx\.", 30) and ok
        c_rx_end, s_end = stat_cpu(cli.pid), stat_cpu(srv.pid)
        cd1 = udp_drops(cli.pid, env.client_addr, uport)
        out.rest(10)
        status, ru = reap(cli, 10)
        # The server's "Sending to client" line ends when it has seen the client's CMD_DONE.
        sout = Stream(srv)
        sout.until(r"Sending to client.*\nDone\.", 10)
    finally:
        _, _ = stop(srv)
    stext = sout.text + srv.stdout.read().decode(errors="replace")
    m = re.search(r"bytes: +" + FIGURE + r" \((-?\d+)%\) Tx, +" + FIGURE + r" \((-?\d+)%\) Rx\.", out.text)
    ms = re.search(r"Sending to client, packet size .*?\.\.\. +" + FIGURE, stext)
    if not ok or not m or not ms:
        raise RuntimeError(f"thruvex UDP {size}: {out.text!r} {stext!r}")
    tx, rx = mib(m[1], m[2]), mib(m[4], m[5])
    tx_recv_dps = tx * MIB / size
    rx_recv_dps = rx * MIB / size
    rx_sent_dps = mib(ms[1], ms[2]) * MIB / size
    # Sent in Tx: what the server's socket counted plus what it dropped.
    tx_drops = sd1 - sd0 if sd0 is not None and sd1 is not None else None
    rx_drops = cd1 - cd0 if cd0 is not None and cd1 is not None else None
    tx_got = tx * MIB * 6 / size
    tx_sent_dps = tx_recv_dps * (tx_got + tx_drops) / tx_got if tx_drops is not None and tx_got > 0 else ""
    tx_loss = 100.0 * tx_drops / (tx_got + tx_drops) if tx_drops is not None and tx_got + tx_drops > 0 else ""
    rx_loss = 100.0 * (1 - rx_recv_dps / rx_sent_dps) if rx_sent_dps > 0 else ""
    return [
        row(env, "udp", tool, size, "tx", tx, tx * MIB * 6, c_tx, s_tx - s0,
            sent_dps=round(tx_sent_dps) if tx_sent_dps != "" else "", recv_dps=round(tx_recv_dps),
            loss_pct=round(tx_loss, 3) if tx_loss != "" else "", tool_loss=m[3],
            socket_drops=tx_drops if tx_drops is not None else ""),
        row(env, "udp", tool, size, "rx", rx, rx * MIB * 6, s_end - s_tx, c_rx_end - c_tx,
            sent_dps=round(rx_sent_dps), recv_dps=round(rx_recv_dps),
            loss_pct=round(rx_loss, 3) if rx_loss != "" else "", tool_loss=m[6],
            socket_drops=rx_drops if rx_drops is not None else ""),
    ]


def bare_udp(env, size, reverse, tool="bare"):
    port = next_port(tool)
    xe = BARE_VARIANTS[tool]
    # In Tx the client (client address) sends to the server's address; in Rx the reverse.
    s_addr, c_addr = env.server_addr, env.client_addr
    if reverse:
        rcv = env.client([env.bare, "udp", "recv", c_addr, str(port), str(env.secs)], extra_env=xe)
    else:
        rcv = env.server([env.bare, "udp", "recv", s_addr, str(port), str(env.secs)], extra_env=xe)
    try:
        wait_listening(rcv, port, "udp")
        d0 = udp_drops(rcv.pid, c_addr if reverse else s_addr, port)
        if reverse:
            snd = env.server([env.bare, "udp", "send", s_addr, c_addr, str(port), str(size), str(env.secs)],
                             extra_env=xe)
        else:
            snd = env.client([env.bare, "udp", "send", c_addr, s_addr, str(port), str(size), str(env.secs)],
                             extra_env=xe)
        stext = Stream(snd).rest(env.secs + 30)
        _, sru = reap(snd, 10)
        time.sleep(0.1)  # the last datagrams reach the receiver's queue
        d1 = udp_drops(rcv.pid, c_addr if reverse else s_addr, port)
        rcv.send_signal(signal.SIGINT)
        rtext = Stream(rcv).rest(10)
        _, rru = reap(rcv, 10)
    finally:
        stop(rcv)
    _, sent, secs = parse_bare(stext, "sender")
    moved, got, _ = parse_bare(rtext, "receiver")
    drops = d1 - d0 if d0 is not None and d1 is not None else None
    # The bare loop reports no loss of its own: its receiving socket's drops stand for it, in percent.
    return [row(env, "udp", tool, size, "rx" if reverse else "tx", moved / secs / MIB, moved,
                cpu_seconds(sru), cpu_seconds(rru), sent_dps=round(sent / secs), recv_dps=round(got / secs),
                loss_pct=round(100.0 * (sent - got) / sent, 3) if sent else "",
                tool_loss=round(100.0 * drops / sent, 3) if drops is not None and sent else "",
                socket_drops=drops if drops is not None else "")]




def measurement(env, proto, tool, size):
    """The function that measures one tool at one size in both directions (a list of rows)."""
    if proto == "tcp":
        if tool.startswith("thruvex"):
            return lambda: thruvex_tcp(env, size, tool)
        if tool == "iperf3":
            return lambda: iperf3_run(env, size, False) + iperf3_run(env, size, True)
        if tool == "nuttcp":
            return lambda: nuttcp_run(env, size, False) + nuttcp_run(env, size, True)
        if tool in BARE_VARIANTS:
            return lambda: bare_tcp(env, size, False, tool) + bare_tcp(env, size, True, tool)
    else:
        if tool.startswith("thruvex"):
            return lambda: thruvex_udp(env, size, tool)
        if tool in ("iperf3", "iperf3-w128k"):
            w = tool == "iperf3-w128k"
            return lambda: iperf3_run(env, size, False, True, w) + iperf3_run(env, size, True, True, w)
        if tool in BARE_VARIANTS:
            return lambda: bare_udp(env, size, False, tool) + bare_udp(env, size, True, tool)
    raise ValueError(f"no {proto} measurement of {tool}")


# ---------------------------------------------------------------------------
# Network namespaces.


def make_namespaces(args):
    tag = str(os.getpid())
    a, b = f"tvbench-a-{tag}", f"tvbench-b-{tag}"
    va, vb = f"tvb{tag}a"[-15:], f"tvb{tag}b"[-15:]
    for ns in (a, b):
        subprocess.run(["ip", "netns", "add", ns], check=True)
        namespaces.append(ns)
    cmds = [
        ["ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b],
        ["ip", "-n", a, "addr", "add", "198.18.0.1/24", "dev", va],
        ["ip", "-n", b, "addr", "add", "198.18.0.2/24", "dev", vb],
        ["ip", "-n", a, "link", "set", va, "up"],
        ["ip", "-n", b, "link", "set", vb, "up"],
        ["ip", "-n", a, "link", "set", "lo", "up"],
        ["ip", "-n", b, "link", "set", "lo", "up"],
    ]
    for c in cmds:
        subprocess.run(c, check=True)
    # Wait until both ends of the link are up.
    for _ in range(50):
        states = [subprocess.run(["ip", "-n", ns, "-o", "link", "show", dev], capture_output=True, text=True).stdout
                  for ns, dev in ((a, va), (b, vb))]
        if all("LOWER_UP" in st for st in states):
            break
        time.sleep(0.1)
    args.ns_names = (a, b)


