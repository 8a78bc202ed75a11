#!/usr/bin/env bash
# Install and package checks: the manual pages are lint-clean for groff and
# mandoc; `cmake --install` lays down thruvex, thruvex-report, their pages and
# the server's systemd unit, which starts the installed program; `cpack -G DEB`
# builds a package that holds them all, with a Depends line worked out from the
# libraries the programs link, and without maintainer scripts (nothing enables
# or starts the service). Needs cmake, g++, groff, mandoc, dpkg-dev
# (dpkg-shlibdeps), file, gzip and nlohmann-json3-dev; installs nothing. The
# build directory can be chosen with THRUVEX_PACKAGE_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${THRUVEX_PACKAGE_BUILD:-build-ci/package}
page=docs/thruvex.1
report_page=docs/thruvex-report.1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package: $*" >&2
  exit 1
}

# The manual pages: no warning from either formatter.
echo "--- manual pages"
for p in "$page" "$report_page"; do
  groff -ww -z -man "$p" 2>"$scratch/groff.err" || fail "groff failed: $(cat "$scratch/groff.err")"
  [ -s "$scratch/groff.err" ] && fail "groff warns about $p:"$'\n'"$(cat "$scratch/groff.err")"
  mandoc -Tlint "$p" >"$scratch/mandoc.out" 2>&1 || fail "mandoc -Tlint:"$'\n'"$(cat "$scratch/mandoc.out")"
  [ -s "$scratch/mandoc.out" ] && fail "mandoc -Tlint warns about $p:"$'\n'"$(cat "$scratch/mandoc.out")"
done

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

# Checks the thruvex-report found at $1: an ELF executable that tells its
# version and reads a client's output.
check_report() {
  local program=$1
  [ -x "$program" ] || fail "$program is missing or not executable"
  file -b "$program" | grep -q '^ELF .* executable' || fail "$program is no ELF executable: $(file -b "$program")"
  "$program" --version | grep -q '^thruvex-report (thruvex) ' || fail "$program --version printed no version"
  "$program" --csv tests/report_fixtures/tcp-client.txt >"$scratch/report.csv" || fail "$program could not read a client's output"
  [ "$(wc -l <"$scratch/report.csv")" -eq 13 ] || fail "$program wrote $(wc -l <"$scratch/report.csv") CSV lines, expected 13"
}

# Checks that the page at $1 (plain or .gz) is the source page $2.
check_page() {
  local packed=$1 source=$2
  if [ -f "$packed.gz" ]; then
    gzip -t "$packed.gz" || fail "the packaged manual page $packed.gz is no valid gzip file"
    gzip -dc "$packed.gz" >"$scratch/page.1"
  else
    cp "$packed" "$scratch/page.1"
  fi
  cmp -s "$source" "$scratch/page.1" || fail "the packaged manual page differs from $source"
}

# Checks that the unit at $1 starts the program $2 given -s, and is otherwise
# dist/systemd/thruvex.service.in.
check_unit() {
  local unit=$1 program=$2
  [ -f "$unit" ] || fail "$unit was not installed"
  grep -qx "ExecStart=$program -s" "$unit" || fail "$unit does not start $program -s: $(grep '^ExecStart=' "$unit")"
  sed "s|@THRUVEX_PROGRAM@|$program|" dist/systemd/thruvex.service.in | cmp -s - "$unit" ||
    fail "$unit differs from dist/systemd/thruvex.service.in"
}

echo "--- cmake --install"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_program "$prefix/bin/thruvex"
[ -f "$prefix/share/man/man1/thruvex.1" ] || fail "share/man/man1/thruvex.1 was not installed"
cmp -s "$page" "$prefix/share/man/man1/thruvex.1" || fail "the installed manual page differs from $page"
check_report "$prefix/bin/thruvex-report"
cmp -s "$report_page" "$prefix/share/man/man1/thruvex-report.1" || fail "the installed manual page differs from $report_page"
check_unit "$prefix/lib/systemd/system/thruvex.service" "$prefix/bin/thruvex"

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
grep -qx './usr/bin/thruvex-report' "$scratch/contents" || fail "the package holds no ./usr/bin/thruvex-report"
grep -Eqx '\./usr/share/man/man1/thruvex-report\.1(\.gz)?' "$scratch/contents" ||
  fail "the package holds no ./usr/share/man/man1/thruvex-report.1(.gz)"
grep -qx './usr/lib/systemd/system/thruvex.service' "$scratch/contents" ||
  fail "the package holds no ./usr/lib/systemd/system/thruvex.service"

dpkg-deb -I "$deb" >"$scratch/info"
# The service stays off until the administrator enables it: no postinst (nor
# any other maintainer script) that could enable or start it.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -Ev '^(control|md5sums|)$' >"$scratch/scripts" || true
[ -s "$scratch/scripts" ] && fail "the package has maintainer scripts: $(tr '\n' ' ' <"$scratch/scripts")"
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
# gnuplot is needed by thruvex-report --plot alone, so it is only suggested.
field Suggests | grep -q 'gnuplot' || fail "Suggests lacks gnuplot: '$(field Suggests)'"

# What the package unpacks to: the program runs and the page reads.
dpkg-deb -x "$deb" "$scratch/root"
check_program "$scratch/root/usr/bin/thruvex"
check_page "$scratch/root/usr/share/man/man1/thruvex.1" "$page"
check_report "$scratch/root/usr/bin/thruvex-report"
check_page "$scratch/root/usr/share/man/man1/thruvex-report.1" "$report_page"
# The unit names the program where the package puts it.
check_unit "$scratch/root/usr/lib/systemd/system/thruvex.service" /usr/bin/thruvex

echo "package: all checks passed"
