#!/usr/bin/env bash
# Runs the whole-program benchmark beside its reference (lua5.3 -e '') and
# prints both times and their ratio. Builds first when needed.
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DVTUPD_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_exec vtupdater >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/bench_exec" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json \
  --benchmark_min_time=1 >/dev/null
python3 - "$json" <<'PY'
import json, sys
import bench_table
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
prog, ref = runs.get("BM_vtupdater_exec_small_script"), runs.get("BM_reference_lua_empty")
if not prog or "error_message" in prog or prog.get("error_occurred"):
    sys.exit("vtupdater benchmark failed: %s" % (prog or {}).get("error_message", "not run"))
ms = lambda b: b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
p, r = ms(prog), ms(ref)
print("vtupdater -c exec (small signed script): %8.3f ms per run" % p)
print("lua5.3 -e '' (reference):                %8.3f ms per run" % r)
print("ratio (vtupdater / reference):           %8.2f   target: none set (reported only)" % (p / r))
# The ratio of the table is the reference's time over ours, as in the other rows.
bench_table.add("whole program on a small signed script", "%.2f ms" % p, bench_table.NONE,
                "lua5.3 -e '': %.2f ms" % r, bench_table.NONE, r / p)
PY
