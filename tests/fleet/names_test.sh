#!/usr/bin/env bash
# The fleet playbook, deploy/ansible/mesh.yml, with two hosts whose inventory
# names cannot name a result file: "-s" (an option) and "../x" (a path out of
# the results directory). Both must sit out before anything runs on them,
# with the reason in mesh.json, their pair missing with it, and the playbook
# failing as for any incomplete mesh. An earlier output that the unsafe names
# would reach outside the results directory (DIR/../x_-s_tcp.txt) must stay. The hosts are local connections, so nothing leaves the machine;
# the program they would run does not exist, so a host that failed to sit
# out stops at its preparation. One round of one protocol: about 15 s.
#
#   names_test.sh PLAYBOOK
#
# Exits 77 (skipped) without ansible-playbook.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: names_test.sh PLAYBOOK" >&2; exit 2; }
playbook=$(realpath "$1")
command -v ansible-playbook >/dev/null || { echo "SKIP: no ansible-playbook (Debian's ansible-core)"; exit 77; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

dir=$(mktemp -d)
playbook_pid=
cleanup() {
  local status=$?
  [ -z "$playbook_pid" ] || kill -TERM -- "-$playbook_pid" 2>/dev/null || true
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Ansible's settings, files and temporary directories are this run's own.
while read -r var; do unset "$var"; done < <(compgen -e | grep '^ANSIBLE_' || true)
mkdir -p "$dir/ansible" "$dir/results"
cat >"$dir/ansible.cfg" <<CFG
[defaults]
home = $dir/ansible
local_tmp = $dir/ansible/local
remote_tmp = $dir/ansible/remote
CFG
cat >"$dir/inventory.yml" <<'INV'
thruvex:
  hosts:
    "../x":
    "-s":
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
INV
echo earlier >"$dir/x_-s_tcp.txt"
export ANSIBLE_CONFIG=$dir/ansible.cfg

played=0
setsid timeout 120 ansible-playbook -i "$dir/inventory.yml" "$playbook" \
  -e "thruvex_results=$dir/results" -e thruvex_block=8k -e thruvex_protocols=tcp \
  -e "thruvex_bin=$dir/no-such-program" >"$dir/play.log" 2>&1 &
playbook_pid=$!
wait "$playbook_pid" || played=$?
playbook_pid=
tail -n 12 "$dir/play.log"

[ "$played" -eq 2 ] || fail "the playbook ended with status $played, not 2"
grep -q "The mesh is incomplete: 1 of 1 pairs missing" "$dir/play.log" || fail "no word that the mesh is incomplete"
[ "$(cat "$dir/x_-s_tcp.txt")" = earlier ] || fail "the file outside the results that ../x_-s_tcp.txt names was touched"
python3 - "$dir/results" <<'PY' || fail "mesh.json"
import json, os, sys
results = sys.argv[1]
mesh = json.load(open(os.path.join(results, "mesh.json")))
dash = "its inventory name begins with '-', which would read as an option in a result file's name"
slash = "its inventory name holds '/', which would put its result files outside thruvex_results"
want_hosts = [{"name": "../x", "address": "../x", "problem": slash}, {"name": "-s", "address": "-s", "problem": dash}]
want_pairs = [{"protocol": "tcp", "round": 1, "client": "../x", "server": "-s", "file": None,
               "missing": "client ../x: " + slash, "errors": None}]
ok = True
for what, got, want in (("hosts", mesh["hosts"], want_hosts), ("pairs", mesh["pairs"], want_pairs),
                        ("complete", mesh["complete"], False),
                        ("files", sorted(os.listdir(results)), ["mesh.json"])):
    if got != want:
        print(f"FAIL: {what} {got!r}, expected {want!r}")
        ok = False
sys.exit(0 if ok else 1)
PY
echo "PASS"
