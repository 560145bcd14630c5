#!/usr/bin/env bash
# Runs every fuzz target for a while: bash tools/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); no TARGET means all of them. Builds the
# clang build build-fuzz first. Each target starts from its seeds
# (fuzz/corpus/TARGET) and regression inputs (fuzz/regressions/TARGET) and
# keeps what it learns in build-fuzz/fuzz-work/TARGET, outside the tree. A
# crash, leak, timeout or out-of-memory input is kept as a new regression
# case in fuzz/regressions/TARGET; replay them all with
#   ctest --test-dir build-fuzz
# Targets run one after another, FUZZ_JOBS (default 1) at a time, each a
# single process; FUZZ_RUNS=N also ends a target after N executions, so
#   FUZZ_RUNS=10000000 bash tools/fuzz.sh 3600
# runs each one for ten million executions or an hour, whichever comes first.
# The summary gives executions, coverage and findings.
# Regenerate the seeds: build-fuzz/fuzz/make-fuzz-corpus fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-1}
runs=${FUZZ_RUNS:--1}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVTUPD_FUZZ=ON -DVTUPD_BUILD_TESTS=OFF -DVTUPD_WERROR=ON >/dev/null
cmake --build build-fuzz -j "${BUILD_JOBS:-3}" --target fuzz-targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Absolute paths: a target may change its working directory.
top=$PWD
work=$top/build-fuzz/fuzz-work
mkdir -p "$work"

run_one() {
  local t=$1
  mkdir -p "$work/$t" "fuzz/regressions/$t"
  # New findings land directly as regression cases.
  "build-fuzz/fuzz/fuzz-$t" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$top/fuzz/regressions/$t/" "$work/$t" "$top/fuzz/corpus/$t" "$top/fuzz/regressions/$t" \
    >"$work/$t.log" 2>&1 || true
}

before=$(find fuzz/regressions -type f ! -name .gitkeep | sort)
running=0
for t in "${targets[@]}"; do
  [ -x "build-fuzz/fuzz/fuzz-$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  echo "fuzz: $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

printf '%-16s %12s %8s %8s %7s  %s\n' target executions cov ft corpus findings
for t in "${targets[@]}"; do
  log="$work/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -aE '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  found=$(grep -acE '^==[0-9]+==ERROR|^SUMMARY: |runtime error:' "$log" || true)
  printf '%-16s %12s %8s %8s %7s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found"
done
after=$(find fuzz/regressions -type f ! -name .gitkeep | sort)
new=$(comm -13 <(echo "$before") <(echo "$after") | sed '/^$/d')
if [ -n "$new" ]; then
  echo "fuzz: new regression inputs (logs in $work):"
  echo "$new"
  exit 1
fi
echo "fuzz: no findings"
