#!/usr/bin/env bash
# Builds torqix and runs every test.
#   cpu back end : build/       (configured, built, tested with CTest; with
#                                nvcc also the cuda build's PTX and the tests
#                                that run it through the PTX executor)
#   cuda back end: build-cuda/  (built when nvcc is found; its program runs
#                                here as torqix_cpu_ptx, its kernels' PTX
#                                through the PTX executor, tested with CTest
#                                but for the long runs, label
#                                cuda_binary_long)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

nvcc_path=$(command -v nvcc || true)
[ -z "$nvcc_path" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_path=/usr/local/cuda/bin/nvcc

# with nvcc, the cpu build also makes the cuda build's PTX, which the PTX
# executor tests run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release ${nvcc_path:+-DTQ_NVCC="$nvcc_path"}
cmake --build build -j "$jobs"

if [ -n "$nvcc_path" ]; then
  echo "== cuda back end with $nvcc_path"
  cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=Release -DTORQIX_BACKEND=cuda \
        -DCMAKE_CUDA_COMPILER="$nvcc_path"
  cmake --build build-cuda -j "$jobs"
else
  echo "== nvcc not found: cuda back end not built"
fi

(cd build && ctest --output-on-failure -j 4 --timeout 1500)
if [ -n "$nvcc_path" ]; then
  (cd build-cuda && ctest --output-on-failure -j 4 --timeout 1500 -LE cuda_binary_long)
fi
