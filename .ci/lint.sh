#!/usr/bin/env bash
# Lint: clang-format over every C++ file of format/, src/, report/, tests/,
# bench/ and fuzz/, and clang-tidy with the committed .clang-tidy over src/*.cpp and
# report/*.cpp. Needs clang-format, clang-tidy, cmake and nlohmann-json3-dev;
# installs nothing. The build directory used for the compile database can be
# chosen with THRUVEX_LINT_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${THRUVEX_LINT_BUILD:-build-ci/lint}

dirs=()
for d in format src report tests bench fuzz; do
  [ -d "$d" ] && dirs+=("$d")
done
mapfile -t sources < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) | sort)

echo "clang-format: ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

# Configuring is enough for the compile database; src/ and report/ have no
# generated headers.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }

mapfile -t units < <(find src report -maxdepth 1 -type f -name '*.cpp' 2>/dev/null | sort)
echo "clang-tidy: ${#units[@]} files"
# One process per unit, in parallel; any finding is an error (.clang-tidy sets
# WarningsAsErrors), and xargs fails if any unit fails. The count of warnings
# suppressed in system headers is dropped from the output.
tidy_one='set -o pipefail; clang-tidy -p "$0" --quiet "$1" 2>&1 | { grep -Ev "^[0-9]+ warnings? generated\.$" || true; }'
printf '%s\0' "${units[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c "$tidy_one" "$build"

echo "lint: clean"
