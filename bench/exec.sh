#!/usr/bin/env bash
# Runs the whole-program benchmark beside its reference (lua5.3 -e ''): pairs
# of runs taking turns at going first, the median of the pair ratios against
# the target (at most 2 times lua), and the peak memory of the program on the
# script and of `vtupdater --help` (target: at most 8 MiB). Builds first when
# needed; exits 1 when a target is missed.
#
#   BUILD_DIR=build bash bench/exec.sh [PAIRS]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
pairs=${1:-101}
cmake -S . -B "$build" -DVTUPD_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_exec vtupdater >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/bench_exec" --pairs="$pairs" --benchmark_format=json --benchmark_out="$json" \
  --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
import bench_table
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b["name"].startswith("BM_exec_beside_lua")]
b = runs[0] if runs else None
if not b or b.get("error_occurred"):
    sys.exit("vtupdater benchmark failed: %s" % (b or {}).get("error_message", "not run"))
ms = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
ratio, lua_ms = b["ratio"], b["lua_ms"]
exec_peak, help_peak, lua_peak = b["exec_peak_mib"], b["help_peak_mib"], b["lua_peak_mib"]
start_met, help_met = ratio <= 2.0, help_peak <= 8.0
print("%d pairs, medians:" % int(b["pairs"]))
print("vtupdater -c exec (small signed script): %8.3f ms  peak %5.1f MiB" % (ms, exec_peak))
print("lua5.3 -e '' (reference):                %8.3f ms  peak %5.1f MiB" % (lua_ms, lua_peak))
print("ratio (vtupdater / lua), pair median:    %8.2f  (%.2f-%.2f)  target <= 2.00: %s" % (
    ratio, b["ratio_min"], b["ratio_max"], "met" if start_met else "NOT MET"))
print("vtupdater --help peak:                   %8.1f MiB  target <= 8 MiB: %s" % (
    help_peak, "met" if help_met else "NOT MET"))
# The ratio of the table is the reference's time over ours, as in the other rows.
bench_table.add("whole program on a small signed script (paired)", "%.2f ms" % ms, bench_table.mib(exec_peak),
                "lua5.3 -e '': %.2f ms" % lua_ms, bench_table.mib(lua_peak), 1.0 / ratio,
                ">= 0.50 (at most 2x lua)", start_met)
bench_table.add("vtupdater --help, peak memory", bench_table.NONE, bench_table.mib(help_peak), bench_table.NONE,
                bench_table.NONE, None, "<= 8 MiB", help_met)
sys.exit(0 if start_met and help_met else 1)
PY
