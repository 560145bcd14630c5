#!/usr/bin/env bash
# Builds the benchmarks and runs every one to its end, each beside its
# reference tool on the same data, printing every ratio with its target and
# the peak memory beside the times:
#   - SHA-256 file hashes and signature checks at the library level (openssl,
#     sha256sum);
#   - LZMA unpacking at the library level (xz --format=lzma -d);
#   - the paths a user takes, through the whole program: vtupd.are_files_equal
#     (openssl, page cache warm and cold) and vtupd.lzma_unpack (xz);
#   - the whole program starting on a small script (lua5.3 -e '');
#   - patch apply beside Debian's bspatch;
#   - an HTTP zone download beside curl;
#   - the update run beside curl over one connection, and how it grows.
#   - the zone maker over many small files beside copying, hashing and packing.
# Ends with one table of every measured work (ours with peak memory, the
# reference with its peak, ratio, target, met) in Markdown, to paste into the
# README: each step appends its rows to the file named by BENCH_TABLE
# (bench/bench_table.py tells the format); a step that adds none shows as
# failed. Exits 1 when any target is missed or a benchmark could not run.
#
#   BUILD_DIR=build-bench bash bench/run-all.sh
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
bash tools/setup.sh || exit 1
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVTUPD_BUILD_BENCH=ON -DVTUPD_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" >/dev/null || exit 1

BENCH_TABLE=$(mktemp "${TMPDIR:-/tmp}/vtupd-bench-table.XXXXXX")
export BENCH_TABLE
trap 'rm -f "$BENCH_TABLE"' EXIT

missed=()
step() {
  local name=$1
  shift
  echo
  echo "== $name"
  local rows_before
  rows_before=$(wc -l <"$BENCH_TABLE")
  if ! "$@"; then
    missed+=("$name")
  fi
  if [ "$(wc -l <"$BENCH_TABLE")" -eq "$rows_before" ]; then
    printf '%s\tfailed (no result)\t—\t—\t—\t—\t—\tno\n' "$name" >>"$BENCH_TABLE"
  fi
}

step "SHA-256, GOST-style hash, signature checks (library level)" python3 bench/compare.py "$build"
step "LZMA unpacking (library level)" bash bench/lzma_unpack.sh "$build"
step "through the program: are_files_equal and lzma_unpack" python3 bench/program.py "$build"
step "whole program on a small script" env BUILD_DIR="$build" bash bench/exec.sh
step "patch apply" bash bench/patch.sh "$build"
step "HTTP zone download beside curl -o" bash bench/http.sh "$build"
step "update run over 1,000 components beside curl over one connection" bash bench/sync.sh "$build"
step "update run growing with files and components" bash bench/sync-scaling.sh "$build"
step "zone maker over 1,000 components and 20,000 files" bash bench/make-zone.sh "$build"

echo
echo "== Results"
echo
python3 bench/bench_table.py "$BENCH_TABLE"
echo
if [ ${#missed[@]} -eq 0 ]; then
  echo "all targets met"
  exit 0
fi
echo "targets missed or benchmarks failed in:"
printf '  %s\n' "${missed[@]}"
exit 1
