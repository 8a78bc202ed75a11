#!/usr/bin/env bash
# Two hosts on one machine: a pair of network namespaces, BED-srv and BED-cli,
# joined by a veth pair (device tvx0 in each), with 198.18.0.1/24 on the
# server's side and 198.18.0.2/24 on the client's. Everything a bed holds
# (addresses, qdiscs, nftables tables, the processes started in it) lives in
# its two namespaces and goes with them.
#
#   testbed.sh up BED                 make the two hosts and the link
#   testbed.sh shape BED RATE BURST LIMIT
#                                     a tbf on each host's end of the link,
#                                     and Reno congestion control on both
#   testbed.sh delay BED MS           a round trip of MS milliseconds (at most
#                                     1000, 0 for none): each host holds every
#                                     packet that comes in on the link for
#                                     MS/2 ms (netns_hold, built with the
#                                     tests; the binary is $THRUVEX_HOLD,
#                                     default build/tests/netns_hold)
#   testbed.sh offloads BED on|off    TSO, GSO and GRO on both ends
#   testbed.sh link BED up|down       take both ends of the link up or down
#   testbed.sh down BED               end the bed's processes, remove the bed
#   testbed.sh sweep PREFIX           remove the beds named PREFIX-PID-START-...
#                                     whose owning process (PID, started at
#                                     START clock ticks after boot) is gone
#   testbed.sh demo [CLIENT OPTIONS]  a whole two-host run of thruvex in a bed
#                                     of its own, removed afterwards (the
#                                     binary is $THRUVEX, default build/thruvex)
#
# Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN), iproute2, and for the tests'
# rules nftables, ethtool and iptables (the delay's NFQUEUE rule).
set -euo pipefail

readonly SERVER_ADDR=198.18.0.1 CLIENT_ADDR=198.18.0.2 DEV=tvx0
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$here/../beds/bedlib.sh"
: "${THRUVEX_HOLD:=$here/../../build/tests/netns_hold}"
export THRUVEX_HOLD

die() {
  echo "testbed.sh: $*" >&2
  exit 1
}

up() {
  local bed=$1
  ip netns add "$bed-srv"
  ip netns add "$bed-cli"
  ip link add "$DEV" netns "$bed-srv" type veth peer name "$DEV" netns "$bed-cli"
  local ns
  for ns in "$bed-srv" "$bed-cli"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$DEV" up
  done
  ip -n "$bed-srv" addr add "$SERVER_ADDR/24" dev "$DEV"
  ip -n "$bed-cli" addr add "$CLIENT_ADDR/24" dev "$DEV"
  # Wait until each end can reach the other (the link reports carrier).
  local _
  for _ in $(seq 50); do
    ip -n "$bed-srv" link show "$DEV" | grep -q 'state UP' &&
      ip -n "$bed-cli" link show "$DEV" | grep -q 'state UP' && return 0
    sleep 0.1
  done
  die "link of bed $bed did not come up"
}

shape() {
  local bed=$1 rate=$2 burst=$3 limit=$4 ns
  for ns in "$bed-srv" "$bed-cli"; do
    tc -n "$ns" qdisc replace dev "$DEV" root tbf rate "$rate" burst "$burst" limit "$limit"
    # Reno (always permitted, unlike CUBIC, which the system may restrict)
    # keeps a shaped link busy for as long as data waits to be sent; BBR,
    # often the system's default, drains the queue for 200 ms every ten
    # seconds (its ProbeRTT), and the link then runs below its rate.
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_congestion_control=reno
  done
}

delay() {
  local bed=$1 ms=$2 ns
  [[ $ms =~ ^[0-9]+(\.[0-9]{1,3})?$ ]] || die "delay: $ms is no number of milliseconds"
  # Each direction holds half the round trip, in microseconds.
  local us
  us=$(awk -v ms="$ms" 'BEGIN { printf "%d", ms * 500 }')
  [ "$us" -le 500000 ] || die "delay: $ms ms is more than 1000"
  for ns in "$bed-srv" "$bed-cli"; do
    hold_on "$ns" "$DEV" "$us" || die "delay: no hold in $ns"
  done
}

offloads() {
  local bed=$1 state=$2 ns
  for ns in "$bed-srv" "$bed-cli"; do
    ip netns exec "$ns" ethtool -K "$DEV" tso "$state" gso "$state" gro "$state"
  done
}

link_state() {
  local bed=$1 state=$2 ns
  for ns in "$bed-srv" "$bed-cli"; do
    ip -n "$ns" link set "$DEV" "$state"
  done
}

down() {
  remove_ns "$1-cli"
  remove_ns "$1-srv"
}

sweep() {
  local prefix=$1 path name rest pid start
  for path in /run/netns/"$prefix"-*; do
    [ -e "$path" ] || continue
    name=${path##*/}
    rest=${name#"$prefix"-}
    pid=${rest%%-*}
    rest=${rest#*-}
    start=${rest%%-*}
    [[ $pid =~ ^[0-9]+$ && $start =~ ^[0-9]+$ ]] || continue
    [ "$(start_time "$pid")" = "$start" ] && continue  # its owner still runs
    remove_ns "$name"
  done
}

demo() {
  local bin
  bin=${THRUVEX:-$here/../../build/thruvex}
  [ -x "$bin" ] || die "no program at $bin (build it, or set THRUVEX)"
  demo_bed=thruvex-$$-$(start_time $$)-demo  # global: the exit trap needs it
  trap 'down "$demo_bed"' EXIT
  trap 'exit 130' INT TERM
  up "$demo_bed"
  local log=${TMPDIR:-/tmp}/$demo_bed-server.log
  ip netns exec "$demo_bed-srv" stdbuf -oL "$bin" -s >"$log" 2>&1 &
  local server=$!
  sleep 1
  ip netns exec "$demo_bed-cli" "$bin" "$@" "$SERVER_ADDR"
  kill -INT "$server"
  wait "$server" || true
  echo "--- server:"
  cat "$log"
  rm -f "$log"
}

[ $# -ge 1 ] || die "usage: testbed.sh up|shape|delay|offloads|link|down|sweep|demo ..."
cmd=$1
if [ "$(id -u)" -ne 0 ]; then
  # Without root there are no beds (the tests skip), so none to sweep.
  [ "$cmd" = sweep ] && { echo "testbed.sh: not root: no test beds to sweep"; exit 0; }
  die "needs root"
fi
shift
case $cmd in
  up)
    [ $# -eq 1 ] || die "usage: up BED"
    ns_exists "$1-srv" || ns_exists "$1-cli" && die "bed $1 exists already"
    trap 'down "$1"' EXIT  # a bed half made is removed
    up "$1"
    trap - EXIT
    ;;
  shape) [ $# -eq 4 ] || die "usage: shape BED RATE BURST LIMIT"; shape "$@" ;;
  delay) [ $# -eq 2 ] || die "usage: delay BED MS"; delay "$@" ;;
  offloads) [ $# -eq 2 ] || die "usage: offloads BED on|off"; offloads "$@" ;;
  link) [ $# -eq 2 ] || die "usage: link BED up|down"; link_state "$@" ;;
  down) [ $# -eq 1 ] || die "usage: down BED"; down "$1" ;;
  sweep) [ $# -eq 1 ] || die "usage: sweep PREFIX"; sweep "$1" ;;
  demo) demo "$@" ;;
  *) die "unknown command $cmd" ;;
esac
