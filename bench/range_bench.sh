#!/usr/bin/env bash
# Whole ranges end to end, torqix on the CPU device against the native
# reference trial factorer (bench/native_tf.cpp, OpenMP), both measured in
# this run on the same cores, at one worker (thread) and at all of them:
#   1. R[23]3300019 from 2^40 to 2^52 (short classes: the start-up self-test
#      and the per-class chain weigh);
#   2. R[2]4194301 from 2^55 to 2^56 (a long stage: the kernels weigh);
#   3. torqix alone on R[2]4194301 from 2^58 to 2^59, for the scaling;
# then the kernels' candidates per second per core (bench_kernels).  The
# figures are wall-clock seconds and CPU seconds; the ratios are torqix over
# the reference (below 1: torqix is faster) and the scaling from one worker
# to all.  Not run by the tests.
# Usage: bash bench/range_bench.sh [build dir, default build-bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
all=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$all" --target torqix bench_native_tf bench_kernels > /dev/null
bin=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wall and CPU seconds of a command (its output in $work/out.txt), as "wall cpu"
measure() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" > "$work/out.txt" 2> /dev/null; } 2> "$work/time.txt"
  awk '{ print $1, $2 + $3 }' "$work/time.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

range() {
  local base=$1 exp=$2 lo=$3 hi=$4
  echo "== R[$base]$exp from 2^$lo to 2^$hi"
  printf '%-8s %10s %10s %10s %10s %9s %9s\n' workers "torqix s" "cpu s" "native s" "cpu s" "wall x" "cpu x"
  local tq1 nt1
  for w in 1 "$all"; do
    mkdir -p "$work/r$w" && rm -f "$work/r$w"/*
    read -r tq tqc < <(cd "$work/r$w" && TQ_CPUDEV_WORKERS=$w measure "$bin/torqix" -tf "$base" "$exp" "$lo" "$hi")
    grep -h "has a factor" "$work/out.txt" | sort > "$work/tq$w.txt" || true
    read -r nt ntc < <(OMP_NUM_THREADS=$w measure "$bin/bench/bench_native_tf" "$base" "$exp" "$lo" "$hi")
    grep -h "has a factor" "$work/out.txt" | sort > "$work/nt$w.txt" || true
    printf '%-8s %10.2f %10.2f %10.2f %10.2f %9s %9s\n' "$w" "$tq" "$tqc" "$nt" "$ntc" \
      "$(ratio "$tq" "$nt")" "$(ratio "$tqc" "$ntc")"
    if [ "$w" = 1 ]; then tq1=$tq; nt1=$nt; fi
    # the reference sieves by fewer primes: every factor torqix reports is one of its own
    if [ -n "$(comm -23 "$work/tq$w.txt" "$work/nt$w.txt")" ]; then
      echo "  factors differ from the reference:"; comm -3 "$work/tq$w.txt" "$work/nt$w.txt"
    fi
  done
  printf 'scaling from 1 to %s workers: torqix %sx, native %sx\n' "$all" "$(ratio "$tq1" "$tq")" "$(ratio "$nt1" "$nt")"
}

# torqix alone at one worker and at all of them, on a stage long enough that
# its launches have hundreds of blocks (the reference would take ten minutes
# at one thread here)
scaling() {
  local base=$1 exp=$2 lo=$3 hi=$4 tq1=
  echo "== scaling: R[$base]$exp from 2^$lo to 2^$hi, torqix alone"
  printf '%-8s %10s %10s %10s\n' workers "torqix s" "cpu s" "stage s"
  for w in 1 "$all"; do
    mkdir -p "$work/l$w" && rm -f "$work/l$w"/*
    read -r tq tqc < <(cd "$work/l$w" && TQ_CPUDEV_WORKERS=$w measure "$bin/torqix" -tf "$base" "$exp" "$lo" "$hi")
    # the stage's own time, without the start-up: "tf(): total time spent: [Nm ]S.SSSs"
    st=$(awk '/total time spent/ { s = $NF; sub(/s$/, "", s); m = 0; if (NF > 5) { m = $(NF - 1); sub(/m$/, "", m) } print m * 60 + s }' "$work/out.txt" | tail -n 1)
    printf '%-8s %10.2f %10.2f %10.2f\n' "$w" "$tq" "$tqc" "$st"
    if [ "$w" = 1 ]; then tq1=$tq; st1=$st; fi
  done
  printf 'scaling from 1 to %s workers: %sx in all, %sx for the stage\n' "$all" "$(ratio "$tq1" "$tq")" "$(ratio "$st1" "$st")"
}

range 23 3300019 40 52
range 2 4194301 55 56
scaling 2 4194301 58 59

echo "== start-up alone (settings, device, simple self-test), all workers"
mkdir -p "$work/s" && : > "$work/s/worktodo.txt"
read -r st stc < <(cd "$work/s" && measure "$bin/torqix")
printf 'start-up %.2f s wall, %.2f s CPU\n' "$st" "$stc"

echo "== kernels, one core"
"$bin/bench/bench_kernels" 200000
