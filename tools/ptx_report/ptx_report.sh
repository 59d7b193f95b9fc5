#!/usr/bin/env bash
# The GPU code's figures for the review of a change to the device code: the
# instructions of each trial-factoring kernel's squaring loop and of every
# kernel in the PTX, and ptxas's registers and spills, for compute
# capability 7.5 with the flags of the cuda back end.  Needs nvcc.
# Usage: bash tools/ptx_report/ptx_report.sh [arch, default sm_75]
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${1:-sm_75}
nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
flags=(-std=c++17 "-arch=$arch" --ftz=false --prec-div=true --prec-sqrt=true --fmad=false --default-stream legacy
       -I include -I .)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for src in kernels/tf_64bit.cu kernels/tf_75bit.cu kernels/tf_95bit.cu sieve/gpusieve.cu; do
  name=$(basename "$src" .cu)
  "$nvcc" "${flags[@]}" -ptx "$src" -o "$out/$name.ptx"
  "$nvcc" "${flags[@]}" -c -Xptxas -v "$src" -o "$out/$name.o" 2>&1 |
    awk -F"'" '/Compiling entry function/ { name = $2 }
                /registers/ { sub(/.*Used /, ""); regs = $0 }
                /spill/ { sub(/^ */, ""); spill = $0 }
                regs != "" && spill != "" { printf "%-45s %s; %s\n", name, regs, spill; regs = ""; spill = "" }'
done
python3 tools/ptx_report/ptx_report.py "$out"/*.ptx
