#!/usr/bin/env bash
# Install and package checks: the manual page is lint-clean for groff and
# mandoc; `cmake --install` lays down the program and its page; `cpack -G DEB`
# builds a package that holds both, with a Depends line worked out from the
# libraries the program links. Needs cmake, g++, groff, mandoc, dpkg-dev
# (dpkg-shlibdeps), file and gzip; installs nothing. The build directory can be
# chosen with THRUVEX_PACKAGE_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${THRUVEX_PACKAGE_BUILD:-build-ci/package}
page=docs/thruvex.1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package: $*" >&2
  exit 1
}

# The manual page: no warning from either formatter.
echo "--- manual page"
groff -ww -z -man "$page" 2>"$scratch/groff.err" || fail "groff failed: $(cat "$scratch/groff.err")"
[ -s "$scratch/groff.err" ] && fail "groff warns about $page:"$'\n'"$(cat "$scratch/groff.err")"
mandoc -Tlint "$page" >"$scratch/mandoc.out" 2>&1 || fail "mandoc -Tlint:"$'\n'"$(cat "$scratch/mandoc.out")"
[ -s "$scratch/mandoc.out" ] && fail "mandoc -Tlint warns about $page:"$'\n'"$(cat "$scratch/mandoc.out")"

echo "--- build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Checks the program found at $1: an ELF executable that runs and, without
# arguments, prints the banner and the usage text with status 1.
check_program() {
  local program=$1 status=0
  [ -x "$program" ] || fail "$program is missing or not executable"
  file -b "$program" | grep -q '^ELF .* executable' || fail "$program is no ELF executable: $(file -b "$program")"
  "$program" >"$scratch/usage.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "$program without arguments ended with $status, expected 1"
  grep -q '^THRUVEX - Network Throughput Benchmark, Version ' "$scratch/usage.out" || fail "$program printed no banner"
  grep -q '^Usage: thruvex \[options\] \[<server>\]$' "$scratch/usage.out" || fail "$program printed no usage text"
}

echo "--- cmake --install"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_program "$prefix/bin/thruvex"
[ -f "$prefix/share/man/man1/thruvex.1" ] || fail "share/man/man1/thruvex.1 was not installed"
cmp -s "$page" "$prefix/share/man/man1/thruvex.1" || fail "the installed manual page differs from $page"

echo "--- cpack -G DEB"
rm -f "$build"/thruvex_*.deb
(cd "$build" && cpack -G DEB >"$scratch/cpack.out" 2>&1) || fail "cpack failed:"$'\n'"$(cat "$scratch/cpack.out")"
debs=("$build"/thruvex_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one thruvex_*.deb in $build, found: ${debs[*]}"
deb=${debs[0]}
echo "$deb"

dpkg-deb -c "$deb" | awk '{print $NF}' >"$scratch/contents"
grep -qx './usr/bin/thruvex' "$scratch/contents" || fail "the package holds no ./usr/bin/thruvex"
grep -Eqx '\./usr/share/man/man1/thruvex\.1(\.gz)?' "$scratch/contents" ||
  fail "the package holds no ./usr/share/man/man1/thruvex.1(.gz)"

dpkg-deb -I "$deb" >"$scratch/info"
field() { sed -n "s/^ $1: //p" "$scratch/info"; }
[ "$(field Package)" = thruvex ] || fail "Package field is '$(field Package)'"
[ -n "$(field Version)" ] || fail "no Version field"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture '$(field Architecture)' is not this machine's '$(dpkg --print-architecture)'"
depends=$(field Depends)
echo "Depends: $depends"
# dpkg-shlibdeps names the C library with a minimum version, and the C++ runtime.
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends lacks a versioned libc6: '$depends'"
echo "$depends" | grep -Eq '(^|, )libstdc\+\+6( |,|$)' || fail "Depends lacks libstdc++6: '$depends'"

# What the package unpacks to: the program runs and the page reads.
dpkg-deb -x "$deb" "$scratch/root"
check_program "$scratch/root/usr/bin/thruvex"
packed_page=$scratch/root/usr/share/man/man1/thruvex.1
if [ -f "$packed_page.gz" ]; then
  gzip -t "$packed_page.gz" || fail "the packaged manual page is no valid gzip file"
  gzip -dc "$packed_page.gz" >"$scratch/page.1"
else
  cp "$packed_page" "$scratch/page.1"
fi
cmp -s "$page" "$scratch/page.1" || fail "the packaged manual page differs from $page"

echo "package: all checks passed"
