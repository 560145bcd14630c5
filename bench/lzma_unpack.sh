#!/usr/bin/env bash
# Unpacking speed of our LZMA container at the library level beside
# `xz --format=lzma -d` on the same file, in MiB/s of output, and the ratio
# of the two. Exits 1 when the file-to-file form misses its target.
#
#   bench/lzma_unpack.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
size_mib=${2:-32}
prog="$build/bench/bench_lzma_unpack"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Repeatable data that packs like the files of a zone: text records mixed
# with stretches of noise.
python3 - "$work/plain.bin" "$size_mib" <<'PY'
import random, sys
rnd = random.Random(42)
target = int(sys.argv[2]) * 1024 * 1024
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 12)))) for _ in range(2000)]
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < target:
        if rnd.random() < 0.01:
            chunk = rnd.randbytes(rnd.randint(256, 8192))
        else:
            chunk = (" ".join(rnd.choice(words) for _ in range(rnd.randint(5, 40))) + "\n").encode()
        f.write(chunk)
        written += len(chunk)
    f.truncate(target)
PY
"$prog" --pack "$work/plain.bin" "$work/data.lzma"
plain_bytes=$(stat -c %s "$work/plain.bin")
packed_bytes=$(stat -c %s "$work/data.lzma")

"$prog" --input="$work/data.lzma" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$work/ours.json"

# The reference: best of five runs of xz on the same file, into a file as
# the file-to-file form writes one; its peak memory by /usr/bin/time.
xz_best=""
xz_peak=0
for _ in 1 2 3 4 5; do
  start=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/xz.peak" xz --format=lzma -dc "$work/data.lzma" >"$work/xz.out"
  end=$(date +%s.%N)
  rm -f "$work/xz.out"
  xz_best=$(python3 -c "import sys; t=float(sys.argv[2])-float(sys.argv[1]); b=sys.argv[3]; print(t if not b or t < float(b) else b)" "$start" "$end" "$xz_best")
  xz_peak=$(tail -n 1 "$work/xz.peak")
done

python3 - "$work/ours.json" "$plain_bytes" "$packed_bytes" "$xz_best" "$xz_peak" <<'PY'
import json, sys
import bench_table
report = json.load(open(sys.argv[1]))
plain, packed, xz_seconds, xz_peak = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
mib = 1024.0 * 1024.0
xz_rate = plain / xz_seconds / mib
# The file-to-file form is the one vtupd.lzma_unpack calls; the two forms
# into memory are shown beside it.
targets = {"unpack_to_file": 0.9}
print(f"data: {plain / mib:.1f} MiB, packed {packed / mib:.1f} MiB; library level, in-process "
      f"(through the program: bench/program.py); xz peak memory {xz_peak / 1024:.1f} MiB")
print(f"{'benchmark':<16}{'MiB/s':>10}{'xz MiB/s':>12}{'ratio':>8}  target")
ok = True
for b in report["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    rate = b["bytes_per_second"] / mib
    ratio = rate / xz_rate
    target = targets.get(b["run_name"])
    work = f"LZMA unpacking {plain / mib:.0f} MiB, {b['run_name']}, library level"
    reference = f"xz --format=lzma -d: {xz_rate:.1f} MiB/s"
    if target is None:
        verdict = "none (into memory)"
        bench_table.add(work, f"{rate:.1f} MiB/s", bench_table.NONE, reference, bench_table.mib(xz_peak / 1024),
                        ratio)
    else:
        met = ratio >= target
        ok = ok and met
        verdict = f"{target:.2f}: {'met' if met else 'NOT MET'}"
        bench_table.add(work, f"{rate:.1f} MiB/s", bench_table.NONE, reference, bench_table.mib(xz_peak / 1024),
                        ratio, f">= {target:.2f}", met)
    print(f"{b['run_name']:<16}{rate:>10.1f}{xz_rate:>12.1f}{ratio:>8.2f}  {verdict}")
sys.exit(0 if ok else 1)
PY
