#!/usr/bin/env bash
# Regenerates the thruvex-report test fixtures in this folder by running the
# real benchmark on loopback: a server on 127.0.0.1 and a client against it
# (UDP clients on 127.0.0.2, since both ends bind the same UDP port). Takes
# about five minutes.
#
#   tests/report_fixtures/make-fixtures.sh [path/to/thruvex]
#
# THRUVEX_FIXTURE_PORT moves the first port (default 16100; each scenario uses
# the next two). Clients write standard output and standard error to one file,
# line-buffered as on a terminal, so error reports land inside result lines as
# a person would see them. A failed measurement is provoked by preloading
# clockstep.c, which steps one clock reading back. After regenerating, update
# the literal expectations in tests/report_read_test.cpp.
#
# The notes-*.txt files are not made here: they are written by hand, in the
# program's output form with its phase notes on standard error mixed in (a
# server's in the middle of a line, as they land), and checked by
# tests/report_notes_test.cpp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
thruvex=$(realpath "${1:-$here/../../build/thruvex}")
[ -x "$thruvex" ] || { echo "make-fixtures: no thruvex binary at $thruvex" >&2; exit 1; }
port=${THRUVEX_FIXTURE_PORT:-16100}
scratch=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

cc -shared -fPIC -O2 -o "$scratch/clockstep.so" "$here/clockstep.c" -ldl

# Waits until a TCP socket listens on port $1 (from /proc/net/tcp).
wait_listening() {
  local hex
  hex=$(printf ':%04X ' "$1")
  for _ in $(seq 100); do
    grep -q "$hex.* 0A " /proc/net/tcp && return 0
    sleep 0.1
  done
  echo "make-fixtures: nothing listens on port $1" >&2
  exit 1
}

# start_server OUT BUFFERING PORT [CLOCKSTEP] ARGS...: a server in the background.
start_server() {
  local out=$1 buffering=$2 p=$3 step=$4
  shift 4
  if [ -n "$step" ]; then
    CLOCKSTEP_CALL=$step LD_PRELOAD="$scratch/clockstep.so" stdbuf "-o$buffering" "$thruvex" -s -h 127.0.0.1 -p "$p" "$@" >"$here/$out" 2>&1 &
  else
    stdbuf "-o$buffering" "$thruvex" -s -h 127.0.0.1 -p "$p" "$@" >"$here/$out" 2>&1 &
  fi
  server=$!
  # A TCP server listens on the port, a UDP server's control connection on the next.
  if [[ " $* " == *" -u "* ]]; then wait_listening $((p + 1)); else wait_listening "$p"; fi
}

stop_server() {
  kill -INT "$server"
  wait "$server" || true
  server=""
}

# client OUT [CLOCKSTEP] ARGS...: a client run to its end.
client() {
  local out=$1 step=$2
  shift 2
  if [ -n "$step" ]; then
    CLOCKSTEP_CALL=$step LD_PRELOAD="$scratch/clockstep.so" stdbuf -oL "$thruvex" "$@" >"$here/$out" 2>&1
  else
    stdbuf -oL "$thruvex" "$@" >"$here/$out" 2>&1
  fi
}

next_port() { port=$((port + 2)); }

echo "TCP, the default block sizes"
start_server tcp-server.txt L "$port" "" -t
client tcp-client.txt "" -t -p "$port" 127.0.0.1
stop_server
next_port

echo "UDP, the default block sizes"
start_server udp-server.txt L "$port" "" -u
client udp-client.txt "" -u -h 127.0.0.2 -p "$port" 127.0.0.1
stop_server
next_port

echo "TCP, forced units (-K client, -B server), a 1500-byte block"
start_server tcp-server-B-1500.txt L "$port" "" -t -B
client tcp-client-K-1500.txt "" -t -K -b 1500 -p "$port" 127.0.0.1
stop_server
next_port

echo "UDP, forced units (-G client, -M server), 64k blocks that no datagram holds"
start_server udp-server-M-64k.txt L "$port" "" -u -M
client udp-client-G-64k.txt "" -u -G -b 64k -h 127.0.0.2 -p "$port" 127.0.0.1
stop_server
next_port

# Monotonic clock readings per thread: a phase arms its alarm (one reading),
# starts its stopwatch and stops it. The TCP client: Tx alarm, start, stop,
# Rx alarm, start, stop (6 fails Rx); the TCP server's thread: receive alarm,
# start, stop (3); the UDP server's thread: receive start, stop, send alarm,
# start, stop (5); the UDP client: Tx alarm, start, stop (3).
echo "TCP, failed measurements (client Rx, server receive phase)"
start_server tcp-server-failed.txt L "$port" 3 -t
client tcp-client-failed.txt 6 -t -b 1k -p "$port" 127.0.0.1
stop_server
next_port

echo "UDP, failed measurements (client Tx, server send phase)"
start_server udp-server-failed.txt L "$port" 5 -u
client udp-client-failed.txt 3 -u -b 1k -h 127.0.0.2 -p "$port" 127.0.0.1
stop_server
next_port

# The stopped servers write unbuffered, so that their output ends where they
# were stopped, inside a phase line.
echo "TCP, the server stopped three seconds into the Tx phase"
start_server tcp-server-stopped.txt 0 "$port" "" -t
client tcp-client-stopped.txt "" -t -b 8k -p "$port" 127.0.0.1 &
sleep 3
stop_server
wait $!
next_port

echo "UDP, the server stopped three seconds into the Rx phase"
start_server udp-server-stopped.txt 0 "$port" "" -u
client udp-client-stopped.txt "" -u -b 8k -h 127.0.0.2 -p "$port" 127.0.0.1 &
sleep 9
stop_server
wait $!

next_port

# A fleet's results as the Ansible playbook leaves them (mesh/mesh.json is
# written by hand): three pairs measured with -b 8k, the three of the
# unreachable host delta missing.
echo "TCP, 8k blocks: the three measured pairs of the mesh"
for pair in alpha_beta.lab beta.lab_gamma_1 gamma_1_alpha; do
  start_server "mesh/$pair.server" L "$port" "" -t
  client "mesh/${pair}_tcp.txt" "" -t -b 8k -p "$port" 127.0.0.1
  stop_server
  rm "$here/mesh/$pair.server"
  next_port
done

echo "fixtures written to $here"
