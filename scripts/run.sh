#!/usr/bin/env bash
# Builds torqix (cpu back end) and runs a small real assignment:
# R[23]3300019 from 2^25 to 2^50, which has known factors in that range.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target torqix
mkdir -p run
cd run
../build/torqix -tf 23 3300019 25 50 "$@"
