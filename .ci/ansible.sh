#!/usr/bin/env bash
# The Ansible playbooks' style checks: yamllint with deploy/ansible/.yamllint
# and ansible-lint (its default profile, which the playbook passes at its
# strictest, production), then a syntax check of mesh.yml with the example
# inventory. Needs yamllint, ansible-lint and ansible-core; installs nothing.
set -euo pipefail
cd "$(dirname "$0")/../deploy/ansible"

echo "yamllint"
yamllint --strict -c .yamllint .
echo "ansible-lint"
# Its own files (a cache of what it found) go in a directory of this run.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ansible-lint --profile production --strict mesh.yml
echo "syntax"
ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ansible-playbook --syntax-check -i inventory.example.ini mesh.yml
echo "ansible: clean"
