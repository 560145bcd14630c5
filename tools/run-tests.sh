#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: once in a plain build
# with warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then replays the fuzz targets' corpora and regression inputs in a clang build,
# which also checks the lock annotations (thread-safety analysis).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVTUPD_WERROR=ON -DVTUPD_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

echo "== plain build"
run_build build
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DVTUPD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== fuzz targets over their corpora and regression inputs"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVTUPD_FUZZ=ON -DVTUPD_BUILD_TESTS=OFF -DVTUPD_WERROR=ON \
  -DVTUPD_THREAD_SAFETY=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz-targets
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure --timeout 600
