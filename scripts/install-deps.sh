#!/usr/bin/env bash
# Installs the Debian packages that building, testing, linting and packaging
# thruvex need and that a fresh machine may lack. Installs only what is missing.
set -euo pipefail

packages=(
  cmake g++ make googletest libgtest-dev
  g++-multilib                 # the 32-bit (-m32) build
  clang-format clang-tidy      # lint
  clang libclang-rt-14-dev     # libFuzzer and the sanitizers' runtime (fuzz/run.sh)
  groff-base groff mandoc      # manual page checks
  dpkg-dev file                # Debian package build (dpkg-shlibdeps) and checks
  systemd strace               # the unit's offline checks (systemd-analyze) and the server's traced calls
  util-linux iproute2          # unshare -n for name-lookup tests; the two-host test bed (ip, tc, ss, setpriv)
  iperf3 nftables time         # side-by-side measurement and loss injection
  nlohmann-json3-dev           # thruvex-report's JSON
  gnuplot-nox libxml2-utils    # thruvex-report --plot and its SVG check (xmllint); bench/run's plots
  chromium                     # thruvex-report --html: the page checked in a headless browser
  ethtool                      # the two-host test bed: offloads off on its link
  iptables iputils-ping        # the two-host test bed's delayed link (NFQUEUE) and its check
  nuttcp python3               # bench/run: the second peer tool, the runner
  libbenchmark-dev             # bench/micro.cpp (Google Benchmark)
  ansible-core openssh-server  # the fleet playbook (deploy/ansible/) and its test bed's sshds
  ansible-lint yamllint        # the playbook's style checks (.ci/ansible.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
