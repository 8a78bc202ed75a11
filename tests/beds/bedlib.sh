# shellcheck shell=bash
# What the test beds (netns/testbed.sh, fleet/fleetbed.sh) share: making and
# removing namespaces and everything they hold (links, processes, netfilter
# rules and queues all live in a namespace and go with it), the delayed link's
# hold, and the owner test of the sweeps. Sourced, not run.

ns_exists() { [ -e "/run/netns/$1" ]; }

# Ends every process in namespace $1 and removes it (its links, rules and
# queues with it); nothing if it is gone.
remove_ns() {
  local ns=$1 pids _
  ns_exists "$ns" || return 0
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] && break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  ip netns del "$ns" 2>/dev/null || true
}

# The start time of process $1 in clock ticks after boot, or nothing.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }  # the fields after the command name
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# The delayed link, without netem: every IPv4 packet that enters namespace NS
# from device DEV goes on netfilter queue 0 of that namespace (iptables, raw
# table, PREROUTING), where the hold (netns_hold, built with the tests: the
# binary is $THRUVEX_HOLD) accepts it HOLD_US microseconds after it arrived.
# The hold runs as a process of the namespace, so removing the namespace ends
# it with the rule and the queue.
readonly BED_HOLD_RULE=(PREROUTING -j NFQUEUE --queue-num 0)

# The hold's processes in namespace $1.
hold_pids() {
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null || true); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = netns_hold ] && echo "$pid"
  done
  return 0
}

# Removes the hold of namespace $1: first the rule, then the hold, which
# accepts what it still held.
hold_off() {
  local ns=$1 pid _
  while ip netns exec "$ns" iptables -w -t raw -D "${BED_HOLD_RULE[@]:0:1}" -i "$2" "${BED_HOLD_RULE[@]:1}" \
    2>/dev/null; do :; done
  for pid in $(hold_pids "$ns"); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 20); do
    [ -z "$(hold_pids "$ns")" ] && return 0
    sleep 0.05
  done
  for pid in $(hold_pids "$ns"); do kill -KILL "$pid" 2>/dev/null || true; done
}

# hold_on NS DEV HOLD_US: the hold of namespace NS, replacing one it had;
# HOLD_US 0 leaves none.
hold_on() {
  local ns=$1 dev=$2 us=$3 bin=${THRUVEX_HOLD:-}
  hold_off "$ns" "$dev"
  [ "$us" -eq 0 ] && return 0
  if [ -z "$bin" ] || [ ! -x "$bin" ]; then
    echo "no hold program at '${bin}' (set THRUVEX_HOLD)" >&2
    return 1
  fi
  # The hold binds the queue before the rule sends packets to it, and goes
  # into the background once it has.
  ip netns exec "$ns" "$bin" "$us" 0 || return 1
  ip netns exec "$ns" iptables -w -t raw -A "${BED_HOLD_RULE[@]:0:1}" -i "$dev" "${BED_HOLD_RULE[@]:1}" || {
    hold_off "$ns" "$dev"
    return 1
  }
}
