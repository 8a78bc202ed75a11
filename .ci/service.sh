#!/usr/bin/env bash
# Offline checks of the server's systemd unit (systemd need not run):
# - `systemd-analyze verify` of the build tree's unit, whose ExecStart= is the
#   program just built, with its Documentation= page found: any message about
#   the unit fails the check, warnings included;
# - `systemd-analyze security --offline=true`: the overall exposure level is at
#   most 1.5;
# - the sandbox lets the server work: traced while it serves one TCP and one
#   UDP client on loopback and stops on SIGTERM, the server makes only system
#   calls that the unit's SystemCallFilter= lets through, opens only AF_INET
#   sockets (RestrictAddressFamilies=) and ends within 5 s of the signal;
# - the restart policy fits the program's statuses: refused settings (status
#   1) are not restarted, a server that cannot listen because its port is
#   taken (status 3) is, after a pause (RestartSec=).
# Needs cmake, g++, systemd (systemd-analyze), strace and iproute2 (ss);
# installs nothing. The build directory can be chosen with
# THRUVEX_SERVICE_BUILD (by default the one .ci/package.sh builds), the TCP
# port of the traced server with THRUVEX_SERVICE_PORT (it also takes the port
# above).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${THRUVEX_SERVICE_BUILD:-build-ci/package}
port=${THRUVEX_SERVICE_PORT:-21767}
bound=1.5
scratch=$(mktemp -d)
server=""
holder=""
tcp=""
udp=""
# The clients run under timeout, which passes SIGTERM on to them.
cleanup() {
  local pid
  for pid in $tcp $udp; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $server $holder; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in $tcp $udp $server $holder; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "service: $*" >&2
  exit 1
}

# Configured as .ci/package.sh configures it (the README's first command),
# so that its build is used again; only the program is needed here.
echo "--- build"
cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target thruvex >/dev/null
program=$(realpath "$build/thruvex")
unit=$build/dist/systemd/thruvex.service
[ -f "$unit" ] || fail "the build made no $unit"
grep -qx "ExecStart=$program -s" "$unit" || fail "$unit does not start $program -s: $(grep '^ExecStart=' "$unit")"

# Only this unit is verified, not the targets it names (those belong to the
# system and may carry their own complaints); man thruvex(1) must be found.
echo "--- systemd-analyze verify"
mkdir -p "$scratch/man/man1"
cp docs/thruvex.1 "$scratch/man/man1/"
status=0
MANPATH=$scratch/man systemd-analyze verify --man=yes --generators=no --recursive-errors=no "$unit" \
  >"$scratch/verify.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze verify failed ($status):"$'\n'"$(cat "$scratch/verify.out")"
[ -s "$scratch/verify.out" ] && fail "systemd-analyze verify complains:"$'\n'"$(cat "$scratch/verify.out")"

echo "--- systemd-analyze security"
systemd-analyze security --offline=true --no-pager "$unit" >"$scratch/security.out" 2>&1 ||
  fail "systemd-analyze security failed:"$'\n'"$(cat "$scratch/security.out")"
level=$(sed -n 's/^→ Overall exposure level for thruvex\.service: \([0-9][0-9.]*\) .*/\1/p' "$scratch/security.out")
[ -n "$level" ] || fail "no overall exposure level in:"$'\n'"$(cat "$scratch/security.out")"
echo "exposure level $level (bound $bound)"
awk -v l="$level" -v b="$bound" 'BEGIN { exit !(l <= b) }' ||
  fail "exposure level $level is above $bound:"$'\n'"$(grep '✗' "$scratch/security.out")"

echo "--- restart policy and the program's statuses"
# The last assignment of a setting in the unit.
setting() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}
[ "$(setting Restart)" = on-failure ] || fail "Restart= is '$(setting Restart)', not on-failure"
prevented=" $(setting RestartPreventExitStatus) "
pause=$(setting RestartSec)
[ -n "$pause" ] && [ "$(systemd-analyze timespan "$pause" | sed -n 's/^ *μs: //p')" -gt 0 ] ||
  fail "no pause before a restart: RestartSec='$pause'"
listening() {
  ss -Hltn "sport = :$1" | grep -q .
}
for p in "$port" $((port + 1)); do
  listening "$p" && fail "TCP port $p is taken: choose another with THRUVEX_SERVICE_PORT"
done
status=0
timeout 10 "$program" -s -p 0 >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "refused settings end with status $status, not 1"
[[ $prevented == *" 1 "* ]] || fail "status 1 (refused settings) is restarted: RestartPreventExitStatus=$prevented"
"$program" -s -t -h 127.0.0.1 -p "$port" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
  listening "$port" && break
  sleep 0.1
done
listening "$port" || fail "the first server does not listen on TCP $port"
status=0
timeout 10 "$program" -s -t -h 127.0.0.1 -p "$port" >/dev/null 2>"$scratch/taken.err" || status=$?
[ "$status" -eq 3 ] || fail "a server whose port is taken ends with status $status, not 3:"$'\n'"$(cat "$scratch/taken.err")"
[[ $prevented == *" 3 "* ]] && fail "status 3 (a port taken) is not restarted: RestartPreventExitStatus=$prevented"
kill -TERM "$holder"
wait "$holder" || fail "the first server did not end with status 0 on SIGTERM"
holder=
echo "status 1 not restarted, status 3 restarted after $pause"

# The system calls the unit allows: its first SystemCallFilter= line is the
# allow list, the lines beginning with ~ take calls away; groups (@name) are
# expanded with systemd-analyze, which knows what this systemd puts in them.
expand() {
  local item
  for item; do
    if [[ $item == @* ]]; then
      # shellcheck disable=SC2046 # one word per member
      expand $(systemd-analyze syscall-filter --no-pager "$item" | tail -n +2 | grep -v '^ *#')
    else
      echo "$item"
    fi
  done
}
: >"$scratch/allowed"
: >"$scratch/denied"
while IFS= read -r filter; do
  if [[ $filter == ~* ]]; then
    # shellcheck disable=SC2086 # a list of names
    expand ${filter#\~} >>"$scratch/denied"
  else
    # shellcheck disable=SC2086
    expand $filter >>"$scratch/allowed"
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s "$scratch/allowed" ] || fail "$unit has no SystemCallFilter= allow list"
sort -u "$scratch/allowed" -o "$scratch/allowed"
sort -u "$scratch/denied" -o "$scratch/denied"
comm -23 "$scratch/allowed" "$scratch/denied" >"$scratch/permitted"

echo "--- the server's system calls under the unit's filter"
for p in "$port" $((port + 1)); do
  listening "$p" && fail "TCP port $p is taken: choose another with THRUVEX_SERVICE_PORT"
done
# strace -D runs the tracer beside the program, so $! is the server itself and
# the stop signal reaches it, not strace.
strace -D -f -qq -o "$scratch/trace" "$program" -s -h 127.0.0.1 -p "$port" \
  >"$scratch/server.out" 2>"$scratch/server.err" &
server=$!
for _ in $(seq 100); do
  listening "$port" && listening $((port + 1)) && break
  kill -0 "$server" 2>/dev/null || fail "the traced server ended at start:"$'\n'"$(cat "$scratch/server.err")"
  sleep 0.1
done
if ! listening "$port" || ! listening $((port + 1)); then
  fail "the traced server does not listen on TCP $port and $((port + 1)):"$'\n'"$(cat "$scratch/server.err")"
fi
timeout 60 "$build/thruvex" -t -b 1k -p "$port" 127.0.0.1 >"$scratch/tcp.out" 2>&1 &
tcp=$!
timeout 60 "$build/thruvex" -u -b 1k -h 127.0.0.2 -p "$port" 127.0.0.1 >"$scratch/udp.out" 2>&1 &
udp=$!
wait "$tcp" || fail "the TCP client failed:"$'\n'"$(cat "$scratch/tcp.out")"
tcp=
wait "$udp" || fail "the UDP client failed:"$'\n'"$(cat "$scratch/udp.out")"
udp=
for kind in tcp udp; do
  grep -q '^Packet size  1k bytes: ' "$scratch/$kind.out" ||
    fail "the traced server did not serve the ${kind^^} client:"$'\n'"$(cat "$scratch/$kind.out")"
done
kill -TERM "$server"
for _ in $(seq 50); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$server" 2>/dev/null && fail "the traced server still runs 5 s after SIGTERM"
wait "$server" || true
server=
# strace may write its last lines just after the program has gone.
sleep 0.5

# Lines read "PID name(arguments...", or "PID <... name resumed>" for the
# second half of a call that was interrupted, which is also listed whole.
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$scratch/trace" | sort -u >"$scratch/called"
[ -s "$scratch/called" ] || fail "the trace holds no system call"
echo "$(wc -l <"$scratch/called") distinct system calls: $(tr '\n' ' ' <"$scratch/called")"
outside=$(comm -23 "$scratch/called" "$scratch/permitted")
[ -z "$outside" ] || fail "the server makes system calls that the unit's filter refuses: $(tr '\n' ' ' <<<"$outside")"
families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$scratch/trace" | sort -u | tr '\n' ' ')
[ "$families" = "AF_INET " ] || fail "the server opens sockets of the families '$families', the unit allows AF_INET alone"

echo "service: all checks passed"
