#!/usr/bin/env bash
# Builds thruvex in every configuration it ships in and runs the whole test
# suite in each: the 64-bit build, the 32-bit (-m32) build, AddressSanitizer
# with UndefinedBehaviorSanitizer, and ThreadSanitizer; then the lint, the
# install/package checks, the offline checks of the systemd unit and the
# style checks of the Ansible playbook, with a short coverage-guided fuzz run
# before them.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -ge 8 ] || jobs=8   # the end-to-end tests mostly wait on 6-second phases
build_jobs=$(nproc)

run_config() {
  local name=$1
  shift
  echo "=== ${name} ==="
  cmake -S . -B "build-ci/${name}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build-ci/${name}" -j "${build_jobs}" >/dev/null
  (cd "build-ci/${name}" && ctest -j "${jobs}" --output-on-failure)
}

run_config x86_64
# The benchmark runner in its smoke mode: one block size, one repetition of
# every pair; it checks that the comparison works, not what it measures. CI
# runs on a busy machine, hence --allow-load; its results must still carry the
# machine's state in every row and an interval in the summary.
echo "=== bench/run --smoke ==="
bench/run --smoke --allow-load --build build-ci/x86_64
bench/tests/check_results.py build-bench-smoke
run_config i386 -DTHRUVEX_M32=ON
run_config asan-ubsan -DTHRUVEX_SANITIZE=address,undefined
run_config tsan -DTHRUVEX_SANITIZE=thread

# The four libFuzzer targets side by side, a minute each (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer); any crash, hang or report fails the run.
echo "=== fuzz ==="
bash fuzz/run.sh 60

for check in .ci/lint.sh .ci/package.sh .ci/service.sh .ci/ansible.sh .ci/prometheus.sh; do
  if [ -f "$check" ]; then
    echo "=== ${check} ==="
    bash "$check"
  fi
done
echo "All configurations passed."
