#!/usr/bin/env bash
# The GPU code's figures for the review of a change to the device code: the
# instructions of each trial-factoring kernel's squaring loop and of every
# kernel in the PTX, ptxas's registers and spills, and the size of each
# kernel's machine code.  Needs nvcc (and readelf for the machine code).
#
# The nvcc flags are those of the PTX that the executor tests run
# (TQ_PTX_FLAGS in CMakeLists.txt): the cuda back end's device flags with
# Release optimisation (-O3 -DNDEBUG) and compute capability 7.5.  CMake
# writes them into every build folder as nvcc_device_flags.txt, whatever the
# folder's build type and CMAKE_CUDA_ARCHITECTURES, and the report reads them
# from there.  So the figures are those of the Release code for sm_75, not of
# what a Debug folder or a cuda folder for other architectures compiles; the
# second argument puts another architecture (an -arch value, e.g. sm_86) in
# place of sm_75.
#
# PTX is virtual code: a register copy there (mov.u32) is mostly coalesced
# away by ptxas, so a change that adds copies to the PTX can leave the
# machine code as it was.  The machine code is counted without a
# disassembler (a toolkit may come without cuobjdump and nvdisasm): the size
# of a kernel's .text section in the cubin, 16 bytes an instruction on these
# architectures, counts its machine instructions (padded to a multiple of 8).
# Usage: bash tools/ptx_report/ptx_report.sh [build folder, default build]
#        [arch, default sm_75, the -arch of nvcc_device_flags.txt]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")  # a folder given is the caller's
cd "$root"
list=$build/nvcc_device_flags.txt
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "ptx_report: $build is no build folder; configure one first: cmake -S . -B $build" >&2
  exit 1
fi
# a list older than CMakeLists.txt was written before its last change (a
# configure writes it every time): configure the folder again, as its next
# build would
if [[ ! -f $list || CMakeLists.txt -nt $list ]]; then
  cmake "$build" >/dev/null
fi
mapfile -t flags <"$list"
arch= listed=
for i in "${!flags[@]}"; do
  if [[ ${flags[$i]} == -arch=* ]]; then
    listed=${flags[$i]#-arch=}
    arch=${2:-$listed}
    flags[$i]="-arch=$arch"
  fi
done
if [[ -z $arch ]]; then
  echo "ptx_report: $list names no -arch" >&2
  exit 1
fi
nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
if [[ $arch == "$listed" ]]; then
  echo "nvcc flags of the executor tests' PTX (Release, $arch), not necessarily this folder's:"
else
  echo "nvcc flags of the executor tests' PTX (Release) with -arch=$arch in place of $listed, not necessarily this folder's:"
fi
echo "  ${flags[*]}"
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
