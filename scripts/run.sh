#!/usr/bin/env bash
# Builds torqix (cpu back end) and runs a small real assignment:
# R[23]3300019 from 2^25 to 2^50, which has known factors in that range.
# The run directory run/ gets the sample settings file torqix.ini (every key
# at its default) unless it has one already, so that edits there are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target torqix
mkdir -p run
[ -e run/torqix.ini ] || cp torqix.ini run/torqix.ini
cd run
../build/torqix -tf 23 3300019 25 50 "$@"
