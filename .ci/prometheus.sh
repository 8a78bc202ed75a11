#!/usr/bin/env bash
# The alert rules for the fleet's metrics (deploy/prometheus): promtool's
# check of the rules and its unit tests in deploy/prometheus/tests/, which
# show each alert firing and staying quiet on synthetic series. Needs
# promtool (Debian's prometheus); installs nothing.
set -euo pipefail
cd "$(dirname "$0")/../deploy/prometheus"

echo "promtool check rules"
promtool check rules thruvex.rules.yml
echo "promtool test rules"
promtool test rules tests/*.yml
echo "prometheus: clean"
