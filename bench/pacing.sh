#!/usr/bin/env bash
# -r on loopback: PAIRS pairs of the paced sender at 1 Gbit/s and the
# unpaced one at 1k (CPU per GiB, the order alternating within the pairs),
# then PAIRS paced phases at each rate and size (the rate error). One CSV
# line per phase (bench/pacing.cpp), the series named in the first column.
#   bench/pacing.sh [BUILD] [PAIRS] [SECONDS] [CORES]
set -euo pipefail
build=${1:-build}
pairs=${2:-5}
seconds=${3:-3}
cores=${4:-3,4}
bin=$build/bench/thruvex_pacing
echo "series,rate,size,seconds,bytes,bits_per_second,cpu_seconds,cpu_seconds_per_gib,rate_error_percent"
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then order="0 1000000000"; else order="1000000000 0"; fi
  for r in $order; do echo "cpu,$(taskset -c "$cores" "$bin" "$r" 1024 "$seconds")"; done
done
for r in 10000000 100000000 500000000 1000000000 2000000000 10000000000; do
  for size in 1024 8192; do
    for ((i = 0; i < pairs; i++)); do echo "rate,$(taskset -c "$cores" "$bin" "$r" "$size" "$seconds")"; done
  done
done
