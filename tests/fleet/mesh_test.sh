#!/usr/bin/env bash
# The fleet playbook, deploy/ansible/mesh.yml, run from this machine's root
# namespace against a fleet of four hosts in network namespaces of their own
# (fleetbed.sh), each reached over ssh with keys and known hosts made for the
# bed. Host 4's link is shaped to 20 Mbit/s, the others' to 100 Mbit/s. Each
# mesh goes into a dated folder of its results directory (named after its
# start, which mesh.json records with its end and each pair's start), and
# latest names the newest. A TCP mesh with -b 8k must bring every pair's
# output, each figure within 3% of the payload rate of the slower link, in 3
# rounds with no host twice in a round (check_mesh.py), and leave no server
# or file behind on the hosts. It runs twice into one directory: two dated
# runs, latest at the second. A UDP mesh with -b 1k, in which each host's
# server must step aside while the host runs a UDP client, must bring every
# pair too, each figure (both count what arrived) within 3% of the slower
# link's payload rate (where the client's link is the faster, the Tx figure
# counts the shaper's queue too: check_mesh.py says why). Then host 1's link
# is slowed to 10 Mbit/s for a third TCP run: with THRUVEX_REPORT given, the
# gate (thruvex-report --matrix --base --new --fail-below 0.9) passes between
# the first two runs and fails against the third, naming host 1's links and
# only those. Then host 2's sshd is stopped and the mesh run again, keeping
# only 3 runs: the first run is removed, host 2's pairs are missing with the
# reason, the other three measured, and the playbook fails saying the mesh is
# incomplete, after writing the metrics for node_exporter (3 pairs missing,
# the 6 links of the other three hosts measured) when THRUVEX_REPORT is given. With THRUVEX_REPORT given, thruvex-report --matrix on the
# results directory (its latest run) must read the whole TCP mesh as 12
# cells (6 pairs, Tx and Rx), and the mesh without host 2 as 6 cells and 6
# missing ones, each with its reason. With THRUVEX_FLEET_RESULTS=DIR in the
# environment, the first TCP mesh's results are copied to DIR.
#
#   mesh_test.sh THRUVEX PLAYBOOK [THRUVEX_REPORT]
#
# Exits 77 (skipped) without root, ansible-playbook or sshd. Everything it
# makes is removed at its end, also when interrupted; fleetbed.sh sweep
# removes what a killed run left.
set -euo pipefail

[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: mesh_test.sh THRUVEX PLAYBOOK [THRUVEX_REPORT]" >&2; exit 2; }
bin=$(realpath "$1")
playbook=$(realpath "$2")
report=
[ $# -eq 3 ] && report=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
readonly bin playbook report here
readonly rates=(100mbit 100mbit 100mbit 20mbit) slow_rate=10mbit slow_bits=10e6
bits=(100e6 100e6 100e6 20e6)

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the fleet test needs root: it makes network namespaces, links, qdiscs and sshds"
command -v ansible-playbook >/dev/null || skip "no ansible-playbook (Debian's ansible-core)"
[ -x /usr/sbin/sshd ] || skip "no /usr/sbin/sshd (Debian's openssh-server)"
for tool in ssh ssh-keygen ethtool tc flock python3; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[ -x "$bin" ] || fail "no program at $bin"

# One fleet bed at a time on this machine: they all use 198.18.1.0/24.
exec 9>/run/lock/thruvex-fleet.lock
flock -w 600 9 || fail "another fleet test has held /run/lock/thruvex-fleet.lock for 10 minutes"

start=$(awk '{ print $22 }' "/proc/$$/stat")
bed=thruvexfleet-$$-$start
dir=/run/$bed
playbook_pid=
cleanup() {
  local status=$?
  # The playbook and its ssh clients are a process group of their own.
  [ -z "$playbook_pid" ] || kill -TERM -- "-$playbook_pid" 2>/dev/null || true
  bash "$here/fleetbed.sh" down "$bed" || status=1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

bash "$here/fleetbed.sh" sweep
bash "$here/fleetbed.sh" up "$bed"
bash "$here/fleetbed.sh" shape "$bed" "${rates[@]}"
for n in 1 2 3 4; do bash "$here/fleetbed.sh" sshd "$bed" "$n" start; done

# Nothing is sent before each host's address routes into the bed.
link=tvf$$
for n in 1 2 3 4; do
  route=$(ip route get "198.18.1.$n")
  [[ $route == "198.18.1.$n dev $link "* ]] || fail "198.18.1.$n does not route to the bed's link $link: $route"
done

# The segment size the link carries: the MTU less 40 bytes of IPv4 and TCP
# headers and 12 of timestamps where they are on.
mtu=$(ip netns exec "$bed-h1" cat /sys/class/net/tvx0/mtu)
timestamps=$(ip netns exec "$bed-h1" sysctl -n net.ipv4.tcp_timestamps)
mss=$((mtu - 40 - (timestamps == 0 ? 0 : 12)))

# Ansible's settings, files and temporary directories are the bed's; its
# host key checking stays on, against the known hosts made for the bed.
while read -r var; do unset "$var"; done < <(compgen -e | grep '^ANSIBLE_' || true)
mkdir -p "$dir/ansible" "$dir/results"
cat >"$dir/ansible.cfg" <<CFG
[defaults]
home = $dir/ansible
local_tmp = $dir/ansible/local
remote_tmp = $dir/ansible/remote
async_dir = $dir/ansible/async
forks = 8

[connection]
pipelining = True

[ssh_connection]
ssh_args = -o ControlMaster=no
control_path_dir = $dir/ansible/cp
CFG
{
  echo "[thruvex]"
  for n in 1 2 3 4; do echo "host$n ansible_host=198.18.1.$n"; done
  echo
  echo "[thruvex:vars]"
  echo "ansible_user=root"
  echo "ansible_ssh_private_key_file=$dir/client_key"
  echo "ansible_ssh_common_args='-F /dev/null -o UserKnownHostsFile=$dir/known_hosts -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o BatchMode=yes'"
  echo "ansible_python_interpreter=/usr/bin/python3"
} >"$dir/inventory.ini"
export ANSIBLE_CONFIG=$dir/ansible.cfg

# The playbook run to its end (at most 5 minutes) with this protocol and
# block size into this directory, and any further arguments; its status in
# $played.
mesh() {
  local log=$1 protocol=$2 block=$3 results=$4
  shift 4
  setsid timeout 300 ansible-playbook -i "$dir/inventory.ini" "$playbook" \
    -e "thruvex_results=$results" -e "thruvex_block=$block" -e "thruvex_protocols=$protocol" \
    -e "thruvex_bin=$bin" -e thruvex_server=process "$@" >"$log" 2>&1 &
  playbook_pid=$!
  played=0
  wait "$playbook_pid" || played=$?
  playbook_pid=
  tail -n 25 "$log"
}

# check_mesh.py on a results directory: RESULTS PROTOCOL SIZE [--missing HOST].
check() {
  local results=$1 protocol=$2 size=$3 rate_args=() n
  shift 3
  for n in 1 2 3 4; do rate_args+=(--rate "host$n=${bits[n - 1]}"); done
  python3 "$here/check_mesh.py" "$results" --protocol "$protocol" --size "$size" --mtu "$mtu" --mss "$mss" \
    --queue "$((1 << 20))" "${rate_args[@]}" "$@"
}

# thruvex-report --matrix on a results directory: the filled cells and the
# missing ones must be as many as given, and every missing one has its reason.
check_matrix() {
  local results=$1 filled=$2 missing=$3
  [ -n "$report" ] || return 0
  "$report" --matrix "$results" --json >"$dir/matrix.json" || fail "thruvex-report --matrix $results failed"
  python3 - "$dir/matrix.json" "$filled" "$missing" <<'PY' || fail "the matrix of $results"
import json, sys
doc = json.load(open(sys.argv[1]))
cells = [c for m in doc["matrices"] for row in m["cells"] for c in row if c]
filled = sum(m["filled"] for m in doc["matrices"])
measured = sum(1 for c in cells if c.get("status") == "measured")
missing = [c for c in cells if c.get("status") == "missing"]
want_filled, want_missing = int(sys.argv[2]), int(sys.argv[3])
ok = filled == measured == want_filled and len(missing) == want_missing and all(c.get("reason") for c in missing)
print(f"matrix: {filled} filled, {measured} measured, {len(missing)} missing")
sys.exit(0 if ok else 1)
PY
}

# The mesh-against-mesh gate (thruvex-report --matrix --base --new): RUN1
# against RUN2, both of the same fleet, passes; RUN1 against SLOW, measured
# with host1's link slowed, fails, and the links it finds slower are host1's,
# each way, and no other.
check_gate() {
  local run1=$1 run2=$2 slow=$3 status
  [ -n "$report" ] || return 0
  status=0
  "$report" --matrix --base "$run1" --new "$run2" --fail-below 0.9 >"$dir/gate.out" 2>"$dir/gate.err" || status=$?
  cat "$dir/gate.out"
  [ "$status" -eq 0 ] || fail "the gate between two runs of the same fleet ended with status $status:
$(cat "$dir/gate.out" "$dir/gate.err")"
  status=0
  "$report" --matrix --base "$run1" --new "$slow" --fail-below 0.9 >"$dir/gate-slow.out" 2>"$dir/gate-slow.err" ||
    status=$?
  cat "$dir/gate-slow.out"
  [ "$status" -eq 1 ] || fail "the gate against the run with host1 slowed ended with status $status, not 1:
$(cat "$dir/gate-slow.out" "$dir/gate-slow.err")"
  "$report" --matrix --base "$run1" --new "$slow" --fail-below 0.9 --json >"$dir/gate-slow.json" 2>/dev/null || true
  python3 - "$dir/gate-slow.json" <<'PY' || fail "the links the gate found slower"
import json, sys
doc = json.load(open(sys.argv[1]))
rows = doc["rows"]
failed = sorted((r["source"], r["destination"]) for r in rows if r["verdict"] != "pass")
if len(rows) != 12 or doc["verdict"] != "fail" or not doc["summary"].startswith("FAIL: 6 of 12 links below 0.9"):
    sys.exit(f"gate: {len(rows)} links compared, verdict {doc['verdict']}: {doc['summary']}")
want = sorted([(a, b) for a, b in (("host1", "host2"), ("host1", "host3"), ("host1", "host4"))] +
              [(b, a) for a, b in (("host1", "host2"), ("host1", "host3"), ("host1", "host4"))])
print(f"gate: slower links {failed}")
sys.exit(0 if failed == want else 1)
PY
}

# What the playbook must leave on each host: only its sshd, nothing in the
# temporary directory, and no record of a client's job.
check_hosts_clean() {
  local n pid comm
  for n in 1 2 3 4; do
    for pid in $(ip netns pids "$bed-h$n"); do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
      [ -z "$comm" ] || [ "$comm" = sshd ] || fail "host$n still runs $comm (pid $pid) after the playbook"
    done
    [ -z "$(ls -A "$dir/h$n/tmp")" ] || fail "host$n kept $(ls -A "$dir/h$n/tmp") in its TMPDIR"
  done
  [ -z "$(ls -A "$dir/ansible/async" 2>/dev/null)" ] || fail "job records left: $(ls -A "$dir/ansible/async")"
}

# The runs in a results directory, oldest first, and the run latest names.
runs_of() {
  find "$1" -mindepth 1 -maxdepth 1 -type d -regextype posix-basic -regex '.*/[0-9]\{8\}T[0-9]\{6\}Z' -printf '%f\n' | sort
}
check_latest() {
  local results=$1 newest
  newest=$(runs_of "$results" | tail -n 1)
  if [ ! -L "$results/latest" ] || [ "$(readlink "$results/latest")" != "$newest" ]; then
    fail "$results/latest is $(readlink "$results/latest" || echo 'no link'), not $newest"
  fi
}

echo "=== the whole mesh over TCP (MSS $mss)"
mesh "$dir/tcp.log" tcp 8k "$dir/results"
[ "$played" -eq 0 ] || fail "the playbook ended with status $played on the whole fleet"
grep -q "The mesh is complete: 6 pairs measured" "$dir/tcp.log" || fail "no word that the mesh is complete"
check_latest "$dir/results"
run1=$(readlink "$dir/results/latest")
check "$dir/results/$run1" tcp 8192 || fail "the whole mesh over TCP"
check_hosts_clean
check_matrix "$dir/results" 12 0
# Kept for a look (the README's picture comes from such a copy).
if [ -n "${THRUVEX_FLEET_RESULTS:-}" ]; then
  mkdir -p "$THRUVEX_FLEET_RESULTS"
  cp "$dir/results/$run1"/* "$THRUVEX_FLEET_RESULTS"/
fi

echo "=== the whole mesh over TCP again: a second dated run"
mesh "$dir/tcp2.log" tcp 8k "$dir/results"
[ "$played" -eq 0 ] || fail "the playbook ended with status $played on the whole fleet, the second time"
check_latest "$dir/results"
run2=$(readlink "$dir/results/latest")
[ "$(runs_of "$dir/results" | tr '\n' ' ')" = "$run1 $run2 " ] ||
  fail "the runs are $(runs_of "$dir/results" | tr '\n' ' '), not $run1 $run2"
check "$dir/results/$run2" tcp 8192 || fail "the second mesh over TCP"

echo "=== the whole mesh over UDP (MTU $mtu)"
mesh "$dir/udp.log" udp 1k "$dir/results-udp"
[ "$played" -eq 0 ] || fail "the playbook ended with status $played on the whole fleet over UDP"
check_latest "$dir/results-udp"
check "$dir/results-udp/latest" udp 1024 || fail "the whole mesh over UDP"
check_hosts_clean

echo "=== host1's link at ${slow_rate}: a third run, which the gate finds slower"
bash "$here/fleetbed.sh" shape "$bed" "$slow_rate" "${rates[@]:1}"
mesh "$dir/slow.log" tcp 8k "$dir/results"
[ "$played" -eq 0 ] || fail "the playbook ended with status $played on the fleet with host1 slowed"
check_latest "$dir/results"
run3=$(readlink "$dir/results/latest")
bits[0]=$slow_bits
check "$dir/results/$run3" tcp 8192 || fail "the mesh with host1 slowed"
bits[0]=100e6
bash "$here/fleetbed.sh" shape "$bed" "${rates[@]}"
check_gate "$dir/results/$run1" "$dir/results/$run2" "$dir/results/$run3"

echo "=== host2 unreachable, and only the last 3 runs kept"
bash "$here/fleetbed.sh" sshd "$bed" 2 stop
metrics_args=()
[ -z "$report" ] || metrics_args=(-e "thruvex_textfile_dir=$dir/textfile" -e "thruvex_report=$report")
mkdir -p "$dir/textfile"
mesh "$dir/unreachable.log" tcp 8k "$dir/results" -e thruvex_keep=3 "${metrics_args[@]}"
[ "$played" -ne 0 ] || fail "the playbook ended with status 0 though host2 was unreachable"
grep -q "The mesh is incomplete: 3 of 6 pairs missing" "$dir/unreachable.log" || fail "no word that the mesh is incomplete"
check_latest "$dir/results"
run4=$(readlink "$dir/results/latest")
[ "$(runs_of "$dir/results" | tr '\n' ' ')" = "$run2 $run3 $run4 " ] ||
  fail "the runs kept are $(runs_of "$dir/results" | tr '\n' ' '), not $run2 $run3 $run4"
check "$dir/results/$run4" tcp 8192 --missing host2 || fail "the mesh without host2"
check_hosts_clean
check_matrix "$dir/results" 6 6
# The incomplete mesh's metrics: written before the playbook failed, the
# missing pairs counted, and a figure for each of the 6 links measured.
if [ -n "$report" ]; then
  prom=$dir/textfile/thruvex.prom
  [ -f "$prom" ] || fail "no metrics in $prom after the incomplete mesh"
  grep -qx 'thruvex_mesh_pairs{state="missing"} 3' "$prom" || fail "the metrics do not count 3 missing pairs: $(grep mesh_pairs "$prom")"
  grep -qx 'thruvex_mesh_pairs{state="measured"} 3' "$prom" || fail "the metrics do not count 3 measured pairs"
  links=$(grep -c '^thruvex_link_throughput_bytes_per_second{' "$prom" || true)
  [ "$links" -eq 6 ] || fail "the metrics hold $links link figures, not 6"
  ! grep -q 'host2' <(grep '^thruvex_link_throughput' "$prom") || fail "a figure for a link through the unreachable host2"
fi
echo "PASS"
