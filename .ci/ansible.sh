#!/usr/bin/env bash
# The Ansible playbooks' style checks: yamllint with deploy/ansible/.yamllint
# and ansible-lint (its default profile, which the playbook passes at its
# strictest, production), a syntax check of mesh.yml with the example
# inventory and of schedule.yml, and schedule.yml's systemd units rendered in
# a scratch directory and checked with systemd-analyze. Needs yamllint,
# ansible-lint, ansible-core and systemd (systemd-analyze); installs nothing.
set -euo pipefail
cd "$(dirname "$0")/../deploy/ansible"

echo "yamllint"
yamllint --strict -c .yamllint .
echo "ansible-lint"
# Its own files (a cache of what it found) go in a directory of this run.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ansible-lint --profile production --strict mesh.yml schedule.yml
echo "syntax"
ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ansible-playbook --syntax-check -i inventory.example.ini mesh.yml
ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ansible-playbook --syntax-check -i localhost, schedule.yml

# schedule.yml's units, rendered by the playbook itself into a scratch
# directory (as a controller would get them, with the metrics' directory
# set, but not started), must pass systemd-analyze verify without a word,
# and its default schedule systemd-analyze calendar.
# The inventory and the report tool exist (schedule.yml refuses what does
# not): an empty inventory, and a thruvex-report that is a script of this run.
echo "schedule"
mkdir -p "$work/units" "$work/textfile" "$work/bin"
: >"$work/fleet.ini"
printf '#!/bin/sh\n' >"$work/bin/thruvex-report"
chmod +x "$work/bin/thruvex-report"
# schedule.yml's run with these settings and the arguments given.
schedule() {
  ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ansible-playbook -i localhost, schedule.yml \
    -e "thruvex_results=$work/results" \
    -e "thruvex_textfile_dir=$work/textfile" -e "thruvex_schedule_unit_dir=$work/units" \
    -e "thruvex_schedule_config_dir=$work/config" -e thruvex_schedule_activate=false \
    -e "thruvex_schedule_user=$(id -un)" \
    -e "{\"thruvex_schedule_settings\": {\"thruvex_report\": \"$work/bin/thruvex-report\"}}" "$@"
}
schedule -e "thruvex_inventory=$work/fleet.ini" >"$work/schedule.log" 2>&1 ||
  { cat "$work/schedule.log"; echo "schedule.yml failed" >&2; exit 1; }
for unit in thruvex-mesh.service thruvex-mesh.timer; do
  [ -f "$work/units/$unit" ] || { echo "schedule.yml wrote no $unit" >&2; exit 1; }
done
grep -qx 'OnCalendar=daily' "$work/units/thruvex-mesh.timer" || { echo "the timer's default is not daily" >&2; exit 1; }
# Without the installed playbook, the one beside schedule.yml.
installed=/usr/share/thruvex/ansible/mesh.yml
[ -f "$installed" ] && playbook=$installed || playbook=$PWD/mesh.yml
grep -q "^ExecStart=/usr/bin/ansible-playbook -i \"$work/fleet.ini\" \"$playbook\" " "$work/units/thruvex-mesh.service" ||
  { grep '^ExecStart=' "$work/units/thruvex-mesh.service"; echo "the service does not run $playbook" >&2; exit 1; }
# What does not exist is refused, each with its name, and no unit is written.
rm -rf "$work/units"/*
refused() {
  local want=$1 status=0
  shift
  schedule "$@" >"$work/refused.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || { cat "$work/refused.log"; echo "schedule.yml accepted $*" >&2; exit 1; }
  grep -qF "$want" "$work/refused.log" || { cat "$work/refused.log"; echo "schedule.yml did not say: $want" >&2; exit 1; }
  [ -z "$(ls -A "$work/units")" ] || { echo "schedule.yml wrote units although it failed: $*" >&2; exit 1; }
}
refused "Not on the controller: the inventory (thruvex_inventory) $work/none.ini;" -e "thruvex_inventory=$work/none.ini"
refused "the folder that is to hold thruvex_results $work/none;" -e "thruvex_inventory=$work/fleet.ini" \
  -e "thruvex_results=$work/none/results"
refused "the report tool $work/bin/none (thruvex_report in" -e "thruvex_inventory=$work/fleet.ini" \
  -e "{\"thruvex_schedule_settings\": {\"thruvex_report\": \"$work/bin/none\"}}"
refused "the report tool $work/fleet.ini (thruvex_report in" -e "thruvex_inventory=$work/fleet.ini" \
  -e "{\"thruvex_schedule_settings\": {\"thruvex_report\": \"$work/fleet.ini\"}}"
refused "the report tool no-such-report-tool (thruvex_report in" -e "thruvex_inventory=$work/fleet.ini" \
  -e '{"thruvex_schedule_settings": {"thruvex_report": "no-such-report-tool"}}'

schedule -e "thruvex_inventory=$work/fleet.ini" >"$work/schedule.log" 2>&1 ||
  { cat "$work/schedule.log"; echo "schedule.yml failed" >&2; exit 1; }
status=0
systemd-analyze verify --man=no --generators=no --recursive-errors=no \
  "$work/units/thruvex-mesh.service" "$work/units/thruvex-mesh.timer" >"$work/verify.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/verify.out" ]; then
  cat "$work/verify.out"
  echo "systemd-analyze verify: status $status" >&2
  exit 1
fi
systemd-analyze calendar daily
echo "ansible: clean"
