#!/usr/bin/env bash
# The fleet's metrics through a real Prometheus: thruvex-report --matrix
# MESH --prometheus writes a mesh's figures (a fixture mesh, so no fleet and
# no root are needed) into a textfile collector's directory, node_exporter
# (only its textfile collector) serves them, Prometheus scrapes it every
# second, and a query through Prometheus's HTTP API (/api/v1/query) must
# return every thruvex_ sample of the file with its labels and value, and
# thruvex_mesh_pairs{state="missing"} as many as mesh.json's missing pairs,
# and thruvex_link_up 0 for each link of the mesh's host that was down.
# Both listen on 127.0.0.1 on ports picked free, each keeps its data in a
# directory of this run, and both are stopped at the end, also when
# interrupted. Every wait is bounded: about 5 s in all.
#
#   metrics_test.sh THRUVEX_REPORT MESH_DIR
#
# Exits 77 (skipped) without prometheus or prometheus-node-exporter.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: metrics_test.sh THRUVEX_REPORT MESH_DIR" >&2; exit 2; }
report=$(realpath "$1")
mesh=$(realpath "$2")
for tool in prometheus prometheus-node-exporter python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (Debian's prometheus, prometheus-node-exporter)"; exit 77; }
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

dir=$(mktemp -d)
pids=()
cleanup() {
  local status=$? pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Two ports that no one listens on now (the kernel's choice for a bound
# and closed socket).
read -r prom_port node_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
')

mkdir "$dir/textfile" "$dir/prometheus"
"$report" --matrix "$mesh" --prometheus "$dir/textfile/thruvex.prom" || fail "thruvex-report --prometheus failed"
[ -s "$dir/textfile/thruvex.prom" ] || fail "thruvex-report wrote no $dir/textfile/thruvex.prom"
[ -z "$(find "$dir/textfile" -mindepth 1 ! -name thruvex.prom)" ] ||
  fail "thruvex-report left other files beside thruvex.prom: $(ls -A "$dir/textfile")"

prometheus-node-exporter --web.listen-address="127.0.0.1:$node_port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$dir/textfile" >"$dir/node.log" 2>&1 &
pids+=($!)
cat >"$dir/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: thruvex
    static_configs:
      - targets: ["127.0.0.1:$node_port"]
YML
prometheus --config.file="$dir/prometheus.yml" --web.listen-address="127.0.0.1:$prom_port" \
  --storage.tsdb.path="$dir/prometheus" >"$dir/prometheus.log" 2>&1 &
pids+=($!)

# Polls Prometheus (at most 30 s) until the query returns every sample of
# the file, then compares them.
python3 - "$prom_port" "$dir/textfile/thruvex.prom" "$mesh/mesh.json" <<'PY' ||
import json, re, sys, time, urllib.parse, urllib.request

port, prom, mesh = sys.argv[1], sys.argv[2], sys.argv[3]
SAMPLE = re.compile(r'^(thruvex_[a-z_]+)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
want = {}
for line in open(prom):
    if line.startswith("#") or not line.strip():
        continue
    m = SAMPLE.match(line.strip())
    if not m:
        sys.exit(f"a line that is no sample in {prom}: {line!r}")
    labels = dict((k, bytes(v, "utf-8").decode("unicode_escape")) for k, v in LABEL.findall(m.group(2) or ""))
    want[(m.group(1), tuple(sorted(labels.items())))] = float(m.group(3))
links = [k for k in want if k[0] == "thruvex_link_throughput_bytes_per_second"]
if not links:
    sys.exit(f"{prom} holds no thruvex_link_throughput_bytes_per_second")

def query(q):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
    with urllib.request.urlopen(url, timeout=2) as r:
        doc = json.load(r)
    if doc.get("status") != "success":
        raise RuntimeError(doc)
    got = {}
    for s in doc["data"]["result"]:
        metric = dict(s["metric"])
        name = metric.pop("__name__")
        if metric.pop("job", None) != "thruvex" or "instance" not in metric:
            raise RuntimeError(f"a sample without the scrape's job and instance: {s}")
        metric.pop("instance")
        got[(name, tuple(sorted(metric.items())))] = float(s["value"][1])
    return got

deadline = time.monotonic() + 30
got, error = {}, None
while time.monotonic() < deadline:
    try:
        got = query('{__name__=~"thruvex_.+"}')
        if set(got) >= set(want):
            break
    except (OSError, RuntimeError, ValueError) as e:
        error = e
    time.sleep(0.25)
else:
    sys.exit(f"no full answer from Prometheus in 30 s: {len(got)} of {len(want)} samples; last error {error}")

ok = True
for key, value in sorted(want.items()):
    if got[key] != value:
        print(f"FAIL: {key}: Prometheus says {got[key]}, the file {value}")
        ok = False
extra = sorted(set(got) - set(want))
if extra:
    print(f"FAIL: samples that the file does not hold: {extra}")
    ok = False
pairs = json.load(open(mesh))["pairs"]
missing = sum(1 for p in pairs if p["file"] is None)
measured = len(pairs) - missing
for state, count in (("missing", missing), ("measured", measured)):
    value = got.get(("thruvex_mesh_pairs", (("state", state),)))
    if value != count:
        print(f"FAIL: thruvex_mesh_pairs{{state=\"{state}\"}} is {value}, mesh.json says {count}")
        ok = False
# One figure per link and direction that the mesh measured.
if len(links) != 2 * measured * len({b for (_, l) in links for k, b in l if k == "block_size"}):
    print(f"FAIL: {len(links)} link figures for {measured} measured pairs")
    ok = False
# thruvex_link_up for every ordered pair of the fleet's hosts: 0 exactly for
# the links of the hosts that could not take part, 1 for the others.
hosts = [h["name"] for h in json.load(open(mesh))["hosts"]]
down_hosts = {h["name"] for h in json.load(open(mesh))["hosts"] if h.get("problem")}
sizes = {b for (_, l) in links for k, b in l if k == "block_size"}
for source in hosts:
    for destination in hosts:
        if source == destination:
            continue
        for size in sizes:
            labels = (("block_size", size), ("destination", destination), ("protocol", "tcp"), ("source", source))
            value = got.get(("thruvex_link_up", labels))
            expected = 0 if source in down_hosts or destination in down_hosts else 1
            if value != expected:
                print(f"FAIL: thruvex_link_up of {source} to {destination} is {value}, expected {expected}")
                ok = False
if not down_hosts:
    print("FAIL: the fixture mesh has no host down")
    ok = False
print(f"Prometheus returned {len(got)} samples, {len(links)} of them link figures")
sys.exit(0 if ok else 1)
PY
  { tail -n 5 "$dir/node.log" "$dir/prometheus.log"; fail "the metrics through Prometheus"; }
echo "PASS"
