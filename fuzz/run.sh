#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every target on its corpus for a fixed
# time, all at once. A crash, a hang (an input that takes longer than the
# time-out), a leak or any sanitizer report fails the run; the input that
# caused it is kept in the build directory and its log is printed.
#
#   fuzz/run.sh [seconds]      default 60; THRUVEX_FUZZ_BUILD picks the build directory
#
# New inputs that the fuzzer finds go to the build directory, not to the
# committed corpora in fuzz/corpus/NAME/, which stay small seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${THRUVEX_FUZZ_BUILD:-build-ci/fuzz}
targets=(tcp_server udp_server tcp_client udp_client)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHRUVEX_FUZZ=ON \
  -DBUILD_TESTING=OFF -DTHRUVEX_REPORT=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

declare -A pids
for t in "${targets[@]}"; do
  found="$build/found/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$found" "$artifacts"
  # A phase lasts 6 ms here (some 14 ms with its set-up), and an input of at
  # most 4096 bytes holds at most 512 control messages, so it runs for seven
  # seconds at worst: thirty seconds means a hang. -close_fd_mask=3 keeps the
  # program's own messages out of the log; sanitizer reports still reach it.
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$found" "fuzz/corpus/$t" >"$build/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    echo "fuzz ${t}: $(grep -E '^stat::number_of_executed_units' "$build/$t.log" | awk '{print $2}') inputs, no fault"
  else
    failed+=("$t")
    echo "fuzz ${t}: FAILED; the log follows, the input is in $build/artifacts/$t/" >&2
    tail -n 60 "$build/$t.log" >&2
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: faults in ${failed[*]}" >&2; exit 1; }
echo "fuzz: clean"
