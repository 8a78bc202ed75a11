#!/usr/bin/env bash
# Installs the Debian packages that thruvex needs and that a fresh machine may
# lack, and says which ones and what for. Installs only what is missing.
#
#   scripts/install-deps.sh            everything that building, testing,
#                                      linting and packaging need (CI's set)
#   scripts/install-deps.sh --runtime  only what building and running thruvex
#                                      and thruvex-report need
#
# When another package manager holds the lock (as on a fresh cloud machine in
# its first minutes), it waits for it up to 10 minutes, and says so.
set -euo pipefail

usage() {
  echo "usage: $0 [--runtime]" >&2
  exit 2
}
mode=all
case $# in
  0) ;;
  1) [ "$1" = --runtime ] || usage; mode=runtime ;;
  *) usage ;;
esac

# One line per package: the package, then what it is for.
runtime=(
  "g++                 the C++ compiler"
  "cmake               the build system"
  "make                the build tool CMake drives"
  "nlohmann-json3-dev  the JSON library thruvex-report is built with"
  "gnuplot-nox         thruvex-report --plot draws with it"
)
rest=(
  "googletest          the test suite (GoogleTest sources)"
  "libgtest-dev        the test suite (GoogleTest headers)"
  "g++-multilib        the 32-bit (-m32) build"
  "clang-format        lint: the code's layout"
  "clang-tidy          lint: static checks"
  "clang               libFuzzer (fuzz/run.sh)"
  "libclang-rt-14-dev  the fuzzers' and sanitizers' runtime"
  "groff-base          manual page checks"
  "groff               manual page checks"
  "mandoc              manual page checks"
  "dpkg-dev            the Debian package build"
  "debhelper           the Debian package build (debian/rules)"
  "lintian             the Debian package checks"
  "file                the package checks (binary types)"
  "systemd             the unit's offline checks (systemd-analyze)"
  "strace              the server's traced system calls"
  "util-linux          unshare -n for name-lookup tests; setpriv"
  "iproute2            the two-host test bed (ip, tc, ss)"
  "iperf3              side-by-side measurement"
  "nftables            loss injection in the two-host tests"
  "time                bench/run's resource figures"
  "libxml2-utils       the plot's SVG check (xmllint)"
  "chromium            thruvex-report --html checked in a headless browser"
  "ethtool             the two-host test bed: offloads off on its link"
  "iptables            the two-host test bed's delayed link (NFQUEUE)"
  "iputils-ping        the delayed link's check of its round trip"
  "nuttcp              bench/run: the second peer tool"
  "python3             bench/run, the runner"
  "libbenchmark-dev    bench/micro.cpp (Google Benchmark)"
  "linux-perf          bench/run --experiment profile and profile-tcp"
  "ansible-core        the fleet playbook (deploy/ansible/)"
  "openssh-server      the fleet test bed's sshds"
  "ansible-lint        the playbook's style checks (.ci/ansible.sh)"
  "yamllint            the playbook's style checks (.ci/ansible.sh)"
  "prometheus          promtool (the alert rules, the metrics of --prometheus) and the metrics test's Prometheus"
  "prometheus-node-exporter  the metrics test: its textfile collector serves thruvex.prom"
)
wanted=("${runtime[@]}")
[ "$mode" = runtime ] || wanted+=("${rest[@]}")

missing=()
reasons=()
for line in "${wanted[@]}"; do
  p=${line%% *}
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  missing+=("$p")
  reasons+=("$line")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package needed is installed already"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# The fleet test runs sshd processes of its own, each in its own network
# namespace with its own keys and configuration; it needs only the program.
# Where the package is new, the system's ssh service stays off, now and after
# a reboot: Debian's unit and init script both refuse to start while
# /etc/ssh/sshd_not_to_be_run exists. An sshd that was installed already is
# left as it is.
for p in "${missing[@]}"; do
  if [ "$p" = openssh-server ]; then
    "${sudo[@]}" mkdir -p /etc/ssh
    "${sudo[@]}" sh -c 'echo "Created by thruvex scripts/install-deps.sh: the package serves the fleet test, not logins." > /etc/ssh/sshd_not_to_be_run'
  fi
done

noun=packages
[ ${#missing[@]} -gt 1 ] || noun=package
echo "install-deps: installing ${#missing[@]} Debian $noun:"
printf '  %s\n' "${reasons[@]}"

# Another apt or dpkg (unattended upgrades, a cloud machine's first boot) may
# hold the package manager's locks. apt-get waits for dpkg's lock itself when
# told how long; `apt-get update` does not wait for the lock of the package
# lists, so it is tried again while that lock is taken. Both give up 10
# minutes after the first attempt.
wait_limit=600
started=$SECONDS
remaining() {
  local left=$((wait_limit - (SECONDS - started)))
  [ "$left" -gt 0 ] || left=0
  echo "$left"
}
err=$(mktemp)
trap 'rm -f "$err"' EXIT
said=
apt_get() {
  while :; do
    if "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$(remaining)" "$@" 2>"$err"; then
      cat "$err" >&2
      return 0
    fi
    if grep -Eq 'Could not get lock|Unable to (acquire|lock)' "$err" && [ "$(remaining)" -gt 0 ]; then
      if [ -z "$said" ]; then
        echo "install-deps: another package manager holds the lock; waiting for it up to 10 minutes" >&2
        said=1
      fi
      sleep 5
      continue
    fi
    cat "$err" >&2
    return 1
  done
}
echo "install-deps: if another package manager is at work, this waits for it up to 10 minutes"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts Prometheus and node_exporter as services, listening on every
# address; the tests start their own on loopback. Where the package is new,
# its service is stopped and disabled, now and after a reboot.
if [ -d /run/systemd/system ]; then
  for p in "${missing[@]}"; do
    case $p in
      prometheus | prometheus-node-exporter)
        "${sudo[@]}" systemctl disable --now "$p.service" >/dev/null 2>&1 || true
        ;;
    esac
  done
fi
echo "install-deps: done"
