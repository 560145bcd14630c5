#!/usr/bin/env bash
# Patch apply speed beside Debian's `bspatch` on the same change of a 50 MiB
# file, in MiB/s of new file, with the ratio and the peak memory of both.
# bspatch reads bsdiff's output; ours reads the same records re-laid with
# uncompressed blocks ("BSDIFF40", made by the zone builder's re-layout).
#
#   bench/patch.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
size_mib=${2:-50}
prog="$build/bench/bench_patch"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The old file is real machine code: the system's shared libraries end to end.
# The new one is a rebuild of it: code inserted and removed here and there,
# and stretches where addresses moved (words changed every few bytes).
python3 - "$work" "$size_mib" <<'PY'
import glob, os, random, sys
work, target = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
old = bytearray()
names = sorted(p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") if os.path.isfile(p) and not os.path.islink(p))
while len(old) < target and names:
    for name in names:
        with open(name, "rb") as f:
            old += f.read()
        if len(old) >= target:
            break
old = bytes(old[:target])
rnd = random.Random(7)
new, pos = [], 0
for spot in sorted(rnd.sample(range(target), 400)):
    if spot < pos:
        continue
    new.append(old[pos:spot])
    kind = rnd.random()
    if kind < 0.3:                      # inserted code
        new.append(rnd.randbytes(rnd.randint(16, 4096)))
        pos = spot
    elif kind < 0.5:                    # removed code
        pos = min(target, spot + rnd.randint(16, 4096))
    else:                               # moved addresses
        end = min(target, spot + rnd.randint(1024, 65536))
        chunk = bytearray(old[spot:end])
        for i in range(0, len(chunk) - 4, rnd.randint(8, 64)):
            chunk[i] = (chunk[i] + 16) & 0xff
        new.append(bytes(chunk))
        pos = end
new.append(old[pos:])
with open(os.path.join(work, "old"), "wb") as f:
    f.write(old)
with open(os.path.join(work, "new"), "wb") as f:
    f.write(b"".join(new))
PY

echo "bsdiff: making the change (this takes a while)"
bsdiff "$work/old" "$work/new" "$work/debian.patch"
"$prog" --relay "$work/debian.patch" "$work/old" "$work/new" BSDIFF40 "$work/ours.patch"

"$prog" --old="$work/old" --patch="$work/ours.patch" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$work/ours.json"

python3 - "$work" "$prog" <<'PY'
import filecmp, json, os, subprocess, sys, time
import bench_table
work, prog = sys.argv[1], sys.argv[2]
path = lambda name: os.path.join(work, name)
mib = 1024.0 * 1024.0

def run(command):
    """Wall time and peak resident memory (bytes) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(command))
    return elapsed, usage.ru_maxrss * 1024

def best(command, rounds=5):
    runs = [run(command) for _ in range(rounds)]
    return min(t for t, _ in runs), max(m for _, m in runs)

bspatch_s, bspatch_peak = best(["bspatch", path("old"), path("ref.out"), path("debian.patch")])
ours_s, ours_peak = best([prog, "--apply", path("old"), path("ours.patch"), path("ours.out")])
for out in ("ref.out", "ours.out"):
    if not filecmp.cmp(path(out), path("new"), shallow=False):
        sys.exit("%s differs from the new file" % out)

old, new = os.path.getsize(path("old")), os.path.getsize(path("new"))
limit = old + new + 16 * mib
print("old %.1f MiB, new %.1f MiB; patch: bsdiff %.2f MiB, ours %.2f MiB" % (
    old / mib, new / mib, os.path.getsize(path("debian.patch")) / mib, os.path.getsize(path("ours.patch")) / mib))
bspatch_rate = new / bspatch_s / mib
print("%-22s%10s%14s%8s" % ("benchmark", "MiB/s", "bspatch MiB/s", "ratio"))
for b in json.load(open(path("ours.json")))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    rate = b["bytes_per_second"] / mib
    print("%-22s%10.1f%14.1f%8.2f" % (b["run_name"], rate, bspatch_rate, rate / bspatch_rate))
whole = bspatch_s / ours_s
print("%-22s%10.1f%14.1f%8.2f  target 1.50: %s" % ("whole process", new / ours_s / mib, bspatch_rate, whole,
                                                   "met" if whole >= 1.5 else "NOT MET"))
print("peak memory: ours %.1f MiB, bspatch %.1f MiB, limit old + new + 16 MiB = %.1f MiB%s" % (
    ours_peak / mib, bspatch_peak / mib, limit / mib, "" if ours_peak <= limit else "  OVER THE LIMIT"))
peak_ok = ours_peak <= limit
bench_table.add("patch apply, %.0f MiB new file, whole process" % (new / mib), "%.1f MiB/s" % (new / ours_s / mib),
                bench_table.mib(ours_peak / mib), "bspatch: %.1f MiB/s" % bspatch_rate,
                bench_table.mib(bspatch_peak / mib), whole, ">= 1.50", whole >= 1.5)
bench_table.add("patch apply, peak memory", bench_table.NONE, bench_table.mib(ours_peak / mib),
                "bspatch", bench_table.mib(bspatch_peak / mib), None,
                "<= old + new + 16 MiB = %.1f MiB" % (limit / mib), peak_ok)
sys.exit(0 if whole >= 1.5 and peak_ok else 1)
PY
