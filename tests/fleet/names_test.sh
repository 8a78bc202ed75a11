#!/usr/bin/env bash
# The fleet playbook, deploy/ansible/mesh.yml, with two hosts whose inventory
# names cannot name a result file: "-s" (an option) and "../x" (a path out of
# the results directory). Both must sit out before anything runs on them,
# with the reason in mesh.json (in the run's dated folder, which latest
# names), their pair missing with it, and the playbook
# failing as for any incomplete mesh, after it has written the metrics
# (thruvex_textfile_dir, with a stand-in for thruvex-report) and removed the
# finished runs beyond thruvex_keep=2, and only those. An earlier output that the unsafe names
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
# Earlier runs: three finished ones, of which thruvex_keep=2 leaves the
# newest beside this run's; one without mesh.json, still being written by
# another play; and what is not a run: a folder that is no stamp, a file.
for old in 20261201T000000Z 20261202T000000Z 20261203T000000Z notes; do
  mkdir "$dir/results/$old"
  echo '{}' >"$dir/results/$old/mesh.json"
done
mkdir "$dir/results/20261204T000000Z"
echo partial >"$dir/results/20261204T000000Z/a_b_tcp.txt"
echo kept >"$dir/results/README"
# The report tool's stand-in says what it was asked to write where.
mkdir "$dir/textfile"
cat >"$dir/report" <<'SH'
#!/bin/sh
echo "$*" >"$4"
SH
chmod +x "$dir/report"
export ANSIBLE_CONFIG=$dir/ansible.cfg

played=0
setsid timeout 120 ansible-playbook -i "$dir/inventory.yml" "$playbook" \
  -e "thruvex_results=$dir/results" -e thruvex_block=8k -e thruvex_protocols=tcp \
  -e "thruvex_bin=$dir/no-such-program" -e thruvex_keep=2 -e "thruvex_textfile_dir=$dir/textfile" \
  -e "thruvex_report=$dir/report" >"$dir/play.log" 2>&1 &
playbook_pid=$!
wait "$playbook_pid" || played=$?
playbook_pid=
tail -n 12 "$dir/play.log"

[ "$played" -eq 2 ] || fail "the playbook ended with status $played, not 2"
grep -q "The mesh is incomplete: 1 of 1 pairs missing" "$dir/play.log" || fail "no word that the mesh is incomplete"
[ "$(cat "$dir/x_-s_tcp.txt")" = earlier ] || fail "the file outside the results that ../x_-s_tcp.txt names was touched"
python3 - "$dir/results" "$dir/textfile" <<'PY' || fail "mesh.json, the runs kept and the metrics"
import json, os, re, sys
results = sys.argv[1]
stamp = os.readlink(os.path.join(results, "latest"))
mesh = json.load(open(os.path.join(results, stamp, "mesh.json")))
time = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"
dash = "its inventory name begins with '-', which would read as an option in a result file's name"
slash = "its inventory name holds '/', which would put its result files outside thruvex_results"
want_hosts = [{"name": "../x", "address": "../x", "problem": slash}, {"name": "-s", "address": "-s", "problem": dash}]
want_pairs = [{"protocol": "tcp", "round": 1, "client": "../x", "server": "-s", "file": None,
               "missing": "client ../x: " + slash, "errors": None, "started": None}]
ok = True
for what, got, want in (("hosts", mesh["hosts"], want_hosts), ("pairs", mesh["pairs"], want_pairs),
                        ("complete", mesh["complete"], False),
                        ("runs", sorted(os.listdir(results)), sorted(
                            [stamp, "latest", "20261203T000000Z", "20261204T000000Z", "notes", "README"])),
                        ("metrics", open(os.path.join(sys.argv[2], "thruvex.prom")).read(),
                         f"--matrix {results}/{stamp} --prometheus {sys.argv[2]}/thruvex.prom\n"),
                        ("files", os.listdir(os.path.join(results, stamp)), ["mesh.json"]),
                        ("times", [bool(re.fullmatch(time, mesh[k] or "")) for k in ("started", "ended")], [True, True]),
                        ("stamp", stamp, re.sub("[-:]", "", mesh["started"] or "")),
                        ("order", mesh["started"] <= mesh["ended"], True)):
    if got != want:
        print(f"FAIL: {what} {got!r}, expected {want!r}")
        ok = False
sys.exit(0 if ok else 1)
PY
echo "PASS"
