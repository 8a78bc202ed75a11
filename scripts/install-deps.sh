#!/usr/bin/env bash
# Installs the Debian packages that building, testing, linting and packaging
# thruvex need and that a fresh machine may lack. Installs only what is missing.
set -euo pipefail

packages=(
  cmake g++ make googletest libgtest-dev
  g++-multilib                 # the 32-bit (-m32) build
  clang-format clang-tidy      # lint
  groff-base groff mandoc      # manual page checks
  dpkg-dev file                # Debian package build (dpkg-shlibdeps) and checks
  util-linux iproute2          # unshare -n for name-lookup tests
  iperf3 nftables time         # side-by-side measurement and loss injection
  nuttcp python3 gnuplot-nox   # bench/run: the second peer tool, the runner, the plots
  libbenchmark-dev             # bench/micro.cpp (Google Benchmark)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
