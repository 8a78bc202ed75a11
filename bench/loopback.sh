#!/usr/bin/env bash
# Side-by-side throughput on loopback: thruvex against iperf3 (Debian's), for
# the same block sizes and socket buffers (128 KByte), with the CPU time each
# client used. Everything runs on 127.0.0.1/127.0.0.2 and stops by itself.
#
#   bench/loopback.sh [build-dir] [block sizes...]     e.g. bench/loopback.sh build 8k 32k
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
sizes=("${@:-8k 32k}")
read -r -a sizes <<<"${sizes[*]}"
bin="$build/thruvex"
port=27800
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 missing: apt-get install iperf3" >&2; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$bin" -s -h 127.0.0.1 -p "$port" >/dev/null &
pids+=($!)
iperf3 -s -B 127.0.0.1 -p $((port + 10)) >/dev/null &
pids+=($!)
sleep 1.5

# Runs a command and prints its user+system CPU seconds after its last output line.
cpu() { /usr/bin/env time -f 'cpu %U+%S s' "$@" 2>&1; }

for s in "${sizes[@]}"; do
  echo "=== block size $s ==="
  echo "--- thruvex TCP (Tx then Rx, 6 s each)"
  cpu "$bin" -t -M -b "$s" -p "$port" 127.0.0.1 | grep -E 'Packet size|cpu'
  echo "--- iperf3 TCP (client sends, 6 s; then reverse)"
  cpu iperf3 -c 127.0.0.1 -p $((port + 10)) -l "$s" -w 128K -t 6 -f M | grep -E 'sender|cpu'
  cpu iperf3 -c 127.0.0.1 -p $((port + 10)) -l "$s" -w 128K -t 6 -f M -R | grep -E 'receiver|cpu'
  echo "--- thruvex UDP"
  cpu "$bin" -u -M -b "$s" -h 127.0.0.2 -p "$port" 127.0.0.1 | grep -E 'Packet size|cpu'
  echo "--- iperf3 UDP, unlimited rate"
  cpu iperf3 -c 127.0.0.1 -p $((port + 10)) -u -b 0 -l "$s" -w 128K -t 6 -f M | grep -E 'receiver|cpu'
done
