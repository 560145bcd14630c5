#!/usr/bin/env bash
# Builds the benchmarks and runs each beside its reference tool on the same
# data, printing the ratios: hashes and signatures (openssl, sha256sum),
# LZMA unpacking (xz --format=lzma -d), the whole program (lua5.3 -e '').
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
bash tools/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVTUPD_BUILD_BENCH=ON -DVTUPD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "== SHA-256, GOST-style hash, signature checks"
python3 bench/compare.py "$build"
echo "== LZMA unpacking"
bash bench/lzma_unpack.sh "$build"
echo "== whole program"
BUILD_DIR="$build" bash bench/exec.sh
echo "== patch apply"
bash bench/patch.sh "$build"
echo "== HTTP zone download"
bash bench/http.sh "$build"
