#!/usr/bin/env bash
# End-to-end figures of torqix on the CPU device (not run by the tests):
#   1. candidates per second of the six kernels, one whole class through its
#      launcher (bench_e2e), at 1 worker and at all workers, and the scaling;
#   2. the start-up time (settings, device, simple self-test) of the binary;
#   3. the GHz-days per day that the progress line reports for the fixed
#      stage R[2]4194301 from 2^60 to 2^61, on both sieve paths.
# Usage: bash bench/e2e_bench.sh [build dir, default build-bench] [seconds per kernel figure, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
secs=${2:-1}
all=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j 4 --target torqix bench_e2e > /dev/null
bin=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== kernels: whole classes through the launchers"
for w in 1 "$all"; do
  echo "-- TQ_CPUDEV_WORKERS=$w"
  TQ_CPUDEV_WORKERS=$w "$bin/bench/bench_e2e" "$secs" | tee "$work/k$w.txt"
done
echo "-- scaling from 1 to $all workers (M cand/s at $all / at 1)"
paste "$work/k1.txt" "$work/k$all.txt" | awk 'NR > 1 { printf "%-15s %11s %5s %8.1fx\n", $1, $2, $3, $11 / $5 }'

# quick settings of the runs below; the key after them picks the sieve path
settings() {
  printf 'SievePrimes=25000\nGridSize=3\nGPUSievePrimes=82486\nGPUSieveSize=64\nGPUSieveProcessSize=16\n'
  printf 'Checkpoints=0\nWorkFileAddDelay=0\nStopAfterFactor=0\nProgressHeader=#H\n'
  printf 'ProgressFormat=#P %%C %%g %%n %%t %%r\nSieveOnGPU=%s\n' "$1"
}

echo "== start-up time (empty work file): settings, device, simple self-test"
for gpu in 0 1; do
  for w in 1 "$all"; do
    d="$work/s$gpu$w"; mkdir -p "$d"; settings "$gpu" > "$d/torqix.ini"; : > "$d/worktodo.txt"
    t0=$(date +%s.%N)
    (cd "$d" && TQ_CPUDEV_WORKERS=$w "$bin/torqix" > out.txt)
    t1=$(date +%s.%N)
    printf 'SieveOnGPU=%s workers=%-3s %6.2f s  (%s self-test cases)\n' "$gpu" "$w" "$(echo "$t1 - $t0" | bc)" \
      "$(awk '/number of tests/ { print $4 }' "$d/out.txt")"
  done
done

echo "== GHz-d/day of R[2]4194301 from 2^60 to 2^61, first 3 classes (columns: class, GHz-d/day, candidates, seconds, M/s)"
for gpu in 0 1; do
  for w in "$all" 1; do
    d="$work/g$gpu$w"; mkdir -p "$d"; settings "$gpu" > "$d/torqix.ini"
    (cd "$d" && TQ_CPUDEV_WORKERS=$w exec "$bin/torqix" -tf 2 4194301 60 61 > out.txt) &
    pid=$!
    for _ in $(seq 1 1200); do
      [ "$(grep -c '^#P' "$d/out.txt" 2> /dev/null || true)" -ge 3 ] && break
      sleep 0.5
    done
    kill -INT "$pid" 2> /dev/null || true
    wait "$pid" || true
    echo "-- SieveOnGPU=$gpu workers=$w, kernel $(sed -n 's/^Using GPU kernel "\(.*\)"/\1/p' "$d/out.txt")"
    grep '^#P' "$d/out.txt" | head -3
  done
done
