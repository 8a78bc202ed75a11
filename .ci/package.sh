#!/usr/bin/env bash
# Install and package checks:
# - the manual pages are lint-clean for groff and mandoc;
# - the README's first command configures without tests and builds only
#   thruvex and thruvex-report, and both programs run; without nlohmann-json
#   that configure stops and names the package, unless the tool is switched off;
# - `cmake --install` of that build lays down thruvex, thruvex-report, their
#   pages and the server's systemd unit, which starts the installed program;
# - `dpkg-buildpackage -b` builds the packages thruvex, thruvex-report and
#   thruvex-fleet from debian/, lintian finds no error and no warning in them,
#   and unpacked into a scratch root they hold the programs, their pages, the
#   copyright file and the unit, installed but not enabled, reloaded and
#   restarted on upgrade, and the fleet's playbooks, rules and their tests;
#   the installed rules pass their tests, and schedule.yml run from the
#   installed place (seen there through an overlay in a mount namespace of
#   its own, as root) writes a service that runs the installed mesh.yml.
# The Debian build runs in a copy of the tree under build-ci/deb/, which also
# receives the packages: nothing is written beside the tree.
# Needs cmake, g++, groff, mandoc, dpkg-dev, debhelper, lintian, file, gzip
# and nlohmann-json3-dev; installs nothing. The build directory can be chosen
# with THRUVEX_PACKAGE_BUILD.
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

# The README's first command, as far as it builds: its configure and build
# lines, with this script's build directory.
echo "--- the first command's build"
first=$(awk '/^```sh$/ { getline; print; exit }' README.md)
for part in 'cmake -S . -B build -DBUILD_TESTING=OFF' 'cmake --build build -j"$(nproc)" --target thruvex thruvex-report'; do
  [[ $first == *"$part"* ]] || fail "the README's first command lacks '$part': $first"
done
cmake -S . -B "$build" -DBUILD_TESTING=OFF >"$scratch/configure.out" 2>&1 ||
  fail "the first command's configure failed:"$'\n'"$(cat "$scratch/configure.out")"
grep -q 'CMake Warning' "$scratch/configure.out" && fail "the first command's configure warns:"$'\n'"$(cat "$scratch/configure.out")"
cmake --build "$build" -j"$(nproc)" --target thruvex thruvex-report >"$scratch/build.out" 2>&1 ||
  fail "the first command's build failed:"$'\n'"$(cat "$scratch/build.out")"
check_program "$build/thruvex"
check_report "$build/thruvex-report"

# Without nlohmann-json, a configure without tests stops and says which
# package to install; with the tool switched off it builds thruvex alone.
echo "--- configure without nlohmann-json"
nojson=(-DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON)
cmake -S . -B "$scratch/nojson" "${nojson[@]}" >"$scratch/nojson.out" 2>&1 &&
  fail "the configure went on without nlohmann-json:"$'\n'"$(cat "$scratch/nojson.out")"
grep -q 'CMake Error' "$scratch/nojson.out" && grep -q 'nlohmann-json3-dev' "$scratch/nojson.out" &&
  grep -q -- '-DTHRUVEX_REPORT=OFF' "$scratch/nojson.out" ||
  fail "the configure without nlohmann-json names neither the package nor -DTHRUVEX_REPORT=OFF:"$'\n'"$(cat "$scratch/nojson.out")"
rm -rf "$scratch/nojson"
cmake -S . -B "$scratch/nojson" "${nojson[@]}" -DTHRUVEX_REPORT=OFF >"$scratch/nojson.out" 2>&1 ||
  fail "the configure with -DTHRUVEX_REPORT=OFF failed without nlohmann-json:"$'\n'"$(cat "$scratch/nojson.out")"
rm -rf "$scratch/nojson"

echo "--- cmake --install"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_program "$prefix/bin/thruvex"
[ -f "$prefix/share/man/man1/thruvex.1" ] || fail "share/man/man1/thruvex.1 was not installed"
cmp -s "$page" "$prefix/share/man/man1/thruvex.1" || fail "the installed manual page differs from $page"
check_report "$prefix/bin/thruvex-report"
cmp -s "$report_page" "$prefix/share/man/man1/thruvex-report.1" || fail "the installed manual page differs from $report_page"
check_unit "$prefix/lib/systemd/system/thruvex.service" "$prefix/bin/thruvex"

echo "--- dpkg-buildpackage -b"
version=$(dpkg-parsechangelog -S Version)
project_version=$(sed -n 's/^project(thruvex VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "${version%-*}" = "$project_version" ] && [ "$version" != "$project_version" ] ||
  fail "debian/changelog's version $version is not the project's $project_version with a Debian revision"
deb_dir="build-ci/deb"
tree=$deb_dir/thruvex-$project_version
rm -rf "$deb_dir"
mkdir -p "$tree"
tar --exclude-vcs --exclude='./build*' --exclude=./out --exclude='./obj-*' -cf - . | tar -xf - -C "$tree"
# Files that would land beside the tree if the build wrote there.
beside() { compgen -G "../thruvex*_$version*" || true; }
before=$(beside)
(cd "$tree" && dpkg-buildpackage -b -us -uc -J"$(nproc)") >"$scratch/dpkg-buildpackage.out" 2>&1 ||
  fail "dpkg-buildpackage failed:"$'\n'"$(tail -n 40 "$scratch/dpkg-buildpackage.out")"
[ "$(beside)" = "$before" ] || fail "the package build wrote beside the tree: $(beside)"
arch=$(dpkg --print-architecture)
changes=$deb_dir/thruvex_${version}_$arch.changes
[ -f "$changes" ] || fail "dpkg-buildpackage made no $changes"
ls "$deb_dir"/*.deb

# No error and no warning; an override needs a reason, a comment line right
# above it.
echo "--- lintian"
status=0
lintian --fail-on error,warning "$changes" >"$scratch/lintian.out" 2>"$scratch/lintian.err" || status=$?
cat "$scratch/lintian.out"
[ "$status" -eq 0 ] || fail "lintian failed ($status):"$'\n'"$(cat "$scratch/lintian.err")"
grep -Eq '^[EW]: ' "$scratch/lintian.out" && fail "lintian reports errors or warnings"
for overrides in debian/*.lintian-overrides; do
  [ -f "$overrides" ] || continue
  awk -v f="$overrides" '/^[[:space:]]*$/ { next } /^#/ { reason = 1; next }
    { if (!reason) { print f ": no reason above " $0; bad = 1 } reason = 0 } END { exit bad }' "$overrides" ||
    fail "each lintian override needs a one-line reason above it"
done

# The control field $2 of the package $1.
deb_of() { if [ "$1" = thruvex-fleet ]; then echo "$deb_dir/${1}_${version}_all.deb"; else echo "$deb_dir/${1}_${version}_$arch.deb"; fi; }
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
for p in thruvex thruvex-report; do
  deb=$(deb_of "$p")
  [ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
  [ "$(field "$p" Package)" = "$p" ] || fail "$deb: Package field is '$(field "$p" Package)'"
  [ "$(field "$p" Version)" = "$version" ] || fail "$deb: Version field is '$(field "$p" Version)'"
  depends=$(field "$p" Depends)
  echo "$p Depends: $depends"
  # dpkg-shlibdeps names the C library with a minimum version, and the C++ runtime.
  echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "$deb: Depends lacks a versioned libc6: '$depends'"
  echo "$depends" | grep -Eq '(^|, )libstdc\+\+6( |,|$)' || fail "$deb: Depends lacks libstdc++6: '$depends'"
  dpkg-deb -x "$deb" "$scratch/root"
  copyright=$scratch/root/usr/share/doc/$p/copyright
  [ -f "$copyright" ] || fail "$deb holds no /usr/share/doc/$p/copyright"
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$deb: the copyright file is not machine-readable"
  grep -qx 'License: MIT' "$copyright" || fail "$deb: the copyright file names no MIT licence"
done
# The fleet: the playbooks and rules, no program of its own.
deb=$(deb_of thruvex-fleet)
[ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
[ "$(field thruvex-fleet Architecture)" = all ] || fail "$deb: Architecture is '$(field thruvex-fleet Architecture)'"
[ "$(field thruvex-fleet Version)" = "$version" ] || fail "$deb: Version field is '$(field thruvex-fleet Version)'"
depends=$(field thruvex-fleet Depends)
echo "thruvex-fleet Depends: $depends"
for want in 'ansible-core' "thruvex-report (>= $version)"; do
  [[ ", $depends, " == *", $want, "* ]] || fail "$deb: Depends lacks '$want': '$depends'"
done
field thruvex-fleet Recommends | grep -Eq '(^|, )prometheus-node-exporter(,|$)' ||
  fail "thruvex-fleet does not recommend prometheus-node-exporter: '$(field thruvex-fleet Recommends)'"
dpkg-deb -x "$deb" "$scratch/root"
copyright=$scratch/root/usr/share/doc/thruvex-fleet/copyright
[ -f "$copyright" ] && grep -qx 'License: MIT' "$copyright" || fail "$deb holds no copyright file naming the MIT licence"
# thruvex-report --plot runs gnuplot; everything else works without it.
field thruvex-report Recommends | grep -q 'gnuplot' ||
  fail "thruvex-report does not recommend gnuplot: '$(field thruvex-report Recommends)'"

# What the packages unpack to: exactly these files; the programs run, the
# pages read, and the unit names the program where the package puts it.
(cd "$scratch/root" && find . ! -type d) | LC_ALL=C sort >"$scratch/contents"
LC_ALL=C sort >"$scratch/expected" <<'END'
./lib/systemd/system/thruvex.service
./usr/bin/thruvex
./usr/bin/thruvex-report
./usr/share/doc/thruvex-report/changelog.Debian.gz
./usr/share/doc/thruvex-report/copyright
./usr/share/doc/thruvex-fleet/README.ansible.md.gz
./usr/share/doc/thruvex-fleet/README.prometheus.md
./usr/share/doc/thruvex-fleet/changelog.Debian.gz
./usr/share/doc/thruvex-fleet/copyright
./usr/share/doc/thruvex-fleet/examples/inventory.example.ini
./usr/share/lintian/overrides/thruvex-fleet
./usr/share/thruvex/ansible/filter_plugins/thruvex_mesh.py
./usr/share/thruvex/ansible/mesh.yml
./usr/share/thruvex/ansible/roles/thruvex/defaults/main.yml
./usr/share/thruvex/ansible/roles/thruvex/tasks/main.yml
./usr/share/thruvex/ansible/roles/thruvex/tasks/prepare.yml
./usr/share/thruvex/ansible/roles/thruvex/tasks/report.yml
./usr/share/thruvex/ansible/roles/thruvex/tasks/round.yml
./usr/share/thruvex/ansible/roles/thruvex/tasks/server.yml
./usr/share/thruvex/ansible/roles/thruvex/vars/main.yml
./usr/share/thruvex/ansible/schedule.yml
./usr/share/thruvex/ansible/templates/thruvex-mesh.service.j2
./usr/share/thruvex/ansible/templates/thruvex-mesh.timer.j2
./usr/share/thruvex/prometheus/tests/thruvex.rules.test.yml
./usr/share/thruvex/prometheus/thruvex.rules.yml
./usr/share/doc/thruvex/changelog.Debian.gz
./usr/share/doc/thruvex/copyright
./usr/share/lintian/overrides/thruvex
./usr/share/lintian/overrides/thruvex-report
./usr/share/man/man1/thruvex-report.1.gz
./usr/share/man/man1/thruvex.1.gz
END
cmp -s "$scratch/expected" "$scratch/contents" ||
  fail "the packages hold other files than expected:"$'\n'"$(diff "$scratch/expected" "$scratch/contents")"
check_program "$scratch/root/usr/bin/thruvex"
check_page "$scratch/root/usr/share/man/man1/thruvex.1" "$page"
check_report "$scratch/root/usr/bin/thruvex-report"
check_page "$scratch/root/usr/share/man/man1/thruvex-report.1" "$report_page"
check_unit "$scratch/root/lib/systemd/system/thruvex.service" /usr/bin/thruvex

# The maintainer scripts come from dh_installsystemd: every install reloads
# systemd; an upgrade restarts a server that runs, and does not stop it
# before; the unit is enabled again only where it was enabled before, so a
# first install leaves it off (deb-systemd-invoke starts no disabled unit).
mkdir "$scratch/control"
dpkg-deb -e "$deb_dir/thruvex_${version}_$arch.deb" "$scratch/control"
postinst=$scratch/control/postinst
prerm=$scratch/control/prerm
[ -f "$postinst" ] && [ -f "$prerm" ] && [ -f "$scratch/control/postrm" ] ||
  fail "thruvex lacks maintainer scripts, it has: $(ls "$scratch/control" | tr '\n' ' ')"
grep -q 'systemctl --system daemon-reload' "$postinst" || fail "the postinst does not reload systemd"
grep -q '_dh_action=restart' "$postinst" || fail "the postinst does not restart the server on upgrade"
awk '/deb-systemd-helper debian-installed/ { guarded = 1 } /deb-systemd-helper enable/ && !guarded { exit 1 }' "$postinst" ||
  fail "the postinst enables the unit on a first install"
grep -q 'deb-systemd-helper debian-installed' "$postinst" || fail "the postinst has no debian-installed guard"
awk '/^if / { condition = $0 } /deb-systemd-invoke stop/ && condition !~ /"\$1" = remove/ { exit 1 }' "$prerm" ||
  fail "the prerm stops the server on upgrade"
dpkg-deb --ctrl-tarfile "$deb_dir/thruvex-report_${version}_$arch.deb" | tar -t | sed 's|^\./||' |
  grep -Ev '^(control|md5sums|)$' >"$scratch/scripts" || true
[ -s "$scratch/scripts" ] && fail "thruvex-report has maintainer scripts: $(tr '\n' ' ' <"$scratch/scripts")"

# The installed files are deploy/'s; the installed rules pass their tests.
fleet=$scratch/root/usr/share/thruvex
while read -r from to; do
  cmp -s "$from" "$fleet/$to" || fail "the packaged $to differs from $from"
done <<'END'
deploy/ansible/mesh.yml ansible/mesh.yml
deploy/ansible/schedule.yml ansible/schedule.yml
deploy/ansible/filter_plugins/thruvex_mesh.py ansible/filter_plugins/thruvex_mesh.py
deploy/ansible/roles/thruvex/tasks/round.yml ansible/roles/thruvex/tasks/round.yml
deploy/prometheus/thruvex.rules.yml prometheus/thruvex.rules.yml
deploy/prometheus/tests/thruvex.rules.test.yml prometheus/tests/thruvex.rules.test.yml
END
if command -v promtool >/dev/null; then
  (cd "$fleet/prometheus" && promtool test rules tests/*.yml) >"$scratch/promtool.out" 2>&1 ||
    fail "the installed rules fail their tests:"$'\n'"$(cat "$scratch/promtool.out")"
else
  echo "package: no promtool, the installed rules' tests are not run"
fi
# schedule.yml from /usr/share/thruvex/ansible, as the package installs it:
# the machine's /usr/share stays as it is, the unpacked package is laid over
# it in a mount namespace of this run only.
if [ "$(id -u)" -eq 0 ] && command -v ansible-playbook >/dev/null && command -v unshare >/dev/null; then
  echo "--- schedule.yml as installed"
  fake=$scratch/fleet-run
  mkdir -p "$fake/units" "$fake/ansible"
  : >"$fake/fleet.ini"
  unshare -m --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=$1/usr/share:/usr/share" /usr/share || exit 1
    shift
    exec "$@"' sh "$scratch/root" env ANSIBLE_HOME="$fake/ansible" ANSIBLE_LOCAL_TEMP="$fake/ansible/tmp" \
    ansible-playbook -i localhost, /usr/share/thruvex/ansible/schedule.yml \
    -e "thruvex_inventory=$fake/fleet.ini" -e "thruvex_results=$fake/results" \
    -e "thruvex_schedule_unit_dir=$fake/units" -e "thruvex_schedule_config_dir=$fake/config" \
    -e thruvex_schedule_activate=false -e "thruvex_schedule_user=$(id -un)" \
    -e "{\"thruvex_schedule_settings\": {\"thruvex_report\": \"$scratch/root/usr/bin/thruvex-report\"}}" \
    >"$scratch/schedule.out" 2>&1 || fail "schedule.yml as installed failed:"$'\n'"$(tail -n 20 "$scratch/schedule.out")"
  grep -q '^ExecStart=/usr/bin/ansible-playbook -i "'"$fake"'/fleet.ini" "/usr/share/thruvex/ansible/mesh.yml" ' \
    "$fake/units/thruvex-mesh.service" ||
    fail "the installed schedule's service does not run /usr/share/thruvex/ansible/mesh.yml: $(grep '^ExecStart=' "$fake/units/thruvex-mesh.service")"
  grep -qx 'Documentation=file:///usr/share/doc/thruvex-fleet/' "$fake/units/thruvex-mesh.timer" ||
    fail "the installed schedule's timer names other documents: $(grep '^Documentation=' "$fake/units/thruvex-mesh.timer")"
else
  echo "package: not root or no ansible-playbook: schedule.yml as installed is not run"
fi

echo "package: all checks passed"
