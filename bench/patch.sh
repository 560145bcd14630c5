#!/usr/bin/env bash
# Patch apply beside Debian's `bspatch` on the same change of a binary-like
# file, in MiB/s of new file, with the ratio and the peak memory of both.
# The data is made here, the same bytes on every machine (bench_patch
# --make: code, address tables, symbol names, padding and packed stretches;
# the new file has code inserted and removed and stretches of moved
# addresses, SPOTS_PER_MIB places per MiB). bspatch reads bsdiff's own
# (bzip2) patch; ours reads the same records laid out as a zone ships them,
# "BSDIFF40" packed with LZMA, and does what the engine does with a fetched
# patch: unpack, apply, check the new file's hash. Whole processes in
# interleaved pairs (who goes first alternates), the median of the pair
# ratios; target 1.5 times bspatch, peak memory at most old + new + 16 MiB.
#
#   bench/patch.sh [BUILD_DIR] [SIZE_MIB] [PAIRS] [SPOTS_PER_MIB]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
size_mib=${2:-50}
pairs=${3:-11}
spots=${4:-8}
prog="$build/bench/bench_patch"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (tools/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$prog" --make "$work/old" "$work/new" "$size_mib" "$spots"
echo "bsdiff: making the change (this takes a while)"
bsdiff "$work/old" "$work/new" "$work/debian.patch"
"$prog" --relay "$work/debian.patch" "$work/old" "$work/new" BSDIFF40 "$work/ours.patch.lzma"

"$prog" --old="$work/old" --patch="$work/ours.patch.lzma" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$work/ours.json"

python3 - "$work" "$prog" "$pairs" <<'PY'
import filecmp, hashlib, json, os, statistics, sys
import bench_table, pairs
work, prog, pairs_count = sys.argv[1], sys.argv[2], int(sys.argv[3])
path = lambda name: os.path.join(work, name)
mib = 1024.0 * 1024.0
with open(path("new"), "rb") as f:
    new_hash = hashlib.sha256(f.read()).hexdigest()


def runner(command, out):
    """Wall seconds and peak resident memory (bytes) of one run."""
    def run():
        seconds, peak_kib, _ = pairs.run(command, out=out)
        return seconds, peak_kib * 1024
    return run


bspatch = runner(["bspatch", path("old"), path("ref.out"), path("debian.patch")], path("ref.out"))
ours = runner([prog, "--apply", path("old"), path("ours.patch.lzma"), path("ours.out"), new_hash], path("ours.out"))
results = pairs.interleaved({"ours": ours, "bspatch": bspatch}, pairs_count)
times = {who: [r[who][0] for r in results] for who in ("ours", "bspatch")}
peaks = {who: pairs.peak_of(results, lambda r, who=who: r[who][1]) for who in ("ours", "bspatch")}
ratios = pairs.ratios(results, lambda r: r["bspatch"][0] / r["ours"][0])
for out in ("ref.out", "ours.out"):
    if not filecmp.cmp(path(out), path("new"), shallow=False):
        sys.exit("%s differs from the new file" % out)

old, new = os.path.getsize(path("old")), os.path.getsize(path("new"))
limit = old + new + 16 * mib
ours_s, bspatch_s = statistics.median(times["ours"]), statistics.median(times["bspatch"])
ours_peak, bspatch_peak = peaks["ours"], peaks["bspatch"]
print("old %.1f MiB, new %.1f MiB; patch: bsdiff %.2f MiB, ours (packed) %.2f MiB" % (
    old / mib, new / mib, os.path.getsize(path("debian.patch")) / mib, os.path.getsize(path("ours.patch.lzma")) / mib))
bspatch_rate = new / bspatch_s / mib
print("%-26s%10s%14s%8s" % ("benchmark", "MiB/s", "bspatch MiB/s", "ratio"))
for b in json.load(open(path("ours.json")))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    rate = b["bytes_per_second"] / mib
    print("%-26s%10.1f%14.1f%8.2f  (in process)" % (b["run_name"], rate, bspatch_rate, rate / bspatch_rate))
whole = statistics.median(ratios)
print("%-26s%10.1f%14.1f%8.2f  (%d pairs, %.2f-%.2f) target 1.50: %s" % (
    "whole process", new / ours_s / mib, bspatch_rate, whole, pairs_count, min(ratios), max(ratios),
    "met" if whole >= 1.5 else "NOT MET"))
print("peak memory: ours %.1f MiB, bspatch %.1f MiB, limit old + new + 16 MiB = %.1f MiB%s" % (
    ours_peak / mib, bspatch_peak / mib, limit / mib, "" if ours_peak <= limit else "  OVER THE LIMIT"))
peak_ok = ours_peak <= limit
bench_table.add("patch apply, %.0f MiB new file, packed patch, whole process (paired)" % (new / mib),
                "%.1f MiB/s" % (new / ours_s / mib), bench_table.mib(ours_peak / mib),
                "bspatch: %.1f MiB/s" % bspatch_rate, bench_table.mib(bspatch_peak / mib), whole, ">= 1.50",
                whole >= 1.5)
bench_table.add("patch apply, peak memory", bench_table.NONE, bench_table.mib(ours_peak / mib),
                "bspatch", bench_table.mib(bspatch_peak / mib), None,
                "<= old + new + 16 MiB = %.1f MiB" % (limit / mib), peak_ok)
sys.exit(0 if whole >= 1.5 and peak_ok else 1)
PY
