#!/usr/bin/env bash
# The GPU code's figures for the review of a change to the device code: the
# instructions of each trial-factoring kernel's squaring loop and of every
# kernel in the PTX, ptxas's registers and spills, and the size of each
# kernel's machine code, for compute capability 7.5 with the flags of the
# cuda back end.  Needs nvcc (and readelf for the machine code).
#
# PTX is virtual code: a register copy there (mov.u32) is mostly coalesced
# away by ptxas, so a change that adds copies to the PTX can leave the
# machine code as it was.  The toolkit here has no disassembler; the size of
# a kernel's .text section in the cubin, 16 bytes an instruction on these
# architectures, counts its machine instructions (padded to a multiple of 8).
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
if command -v readelf >/dev/null; then
  for ptx in "$out"/*.ptx; do
    "$(dirname "$nvcc")/ptxas" "-arch=$arch" "$ptx" -o "${ptx%.ptx}.cubin"
    # section header lines: [Nr] Name Type Address Off Size ...
    readelf -S -W "${ptx%.ptx}.cubin" 2>/dev/null |
      awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\.text\./) {
               name = substr($i, 7); printf "%-45s machine code %5d instructions\n", name, ("0x" $(i + 4)) / 16 } }'
  done
fi
