#!/usr/bin/env bash
# Unpacking speed of our LZMA container at the library level beside
# `xz --format=lzma -d` on the same file, in MiB/s of output, and the ratio
# of the two: rounds of both processes, who goes first alternating, and the
# median of the per-round ratios with the peak memory of both. Exits 1 when
# the file-to-file form misses its target.
#
#   bench/lzma_unpack.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
size_mib=${2:-32}
rounds=${3:-9}
prog="$build/bench/bench_lzma_unpack"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (tools/setup.sh installs it)" >&2; exit 1; }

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

# Rounds of two whole processes, who goes first alternating: one run of the
# benchmark (every form, one repetition) and xz on the same file, into a
# file as the file-to-file form writes one. The ratios are taken within a
# round and their medians quoted; peaks of both by /usr/bin/time.
python3 - "$prog" "$work" "$plain_bytes" "$packed_bytes" "$rounds" <<'PY'
import json, os, sys
import bench_table, pairs
prog, work, plain, packed, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
mib = 1024.0 * 1024.0
data, xz_out = os.path.join(work, "data.lzma"), os.path.join(work, "xz.out")


def ours():
    _, peak, out = pairs.run([prog, "--input=" + data, "--benchmark_format=json", "--benchmark_repetitions=1"],
                             capture=True)
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or any(b.get("error_occurred") for b in runs):
        sys.exit("bench_lzma_unpack failed")
    return {b["run_name"]: b["bytes_per_second"] / mib for b in runs}, peak


def xz():
    seconds, peak, _ = pairs.run(["sh", "-c", 'exec xz --format=lzma -dc "$1" >"$2"', "sh", data, xz_out], out=xz_out)
    return plain / seconds / mib, peak


results = pairs.interleaved({"ours": ours, "xz": xz}, rounds)
os.remove(xz_out)
xz_rate = pairs.median_of(results, lambda r: r["xz"][0])
xz_peak = pairs.peak_of(results, lambda r: r["xz"][1]) / 1024.0
ours_peak = pairs.peak_of(results, lambda r: r["ours"][1]) / 1024.0
# The file-to-file form is the one vtupd.lzma_unpack calls; the two forms
# into memory are shown beside it.
targets = {"unpack_to_file": 0.9}
print(f"data: {plain / mib:.1f} MiB, packed {packed / mib:.1f} MiB; library level, in-process "
      f"(through the program: bench/program.py); {rounds} rounds beside xz, medians; peak memory: "
      f"benchmark process (all three forms) {ours_peak:.1f} MiB, xz {xz_peak:.1f} MiB")
print(f"{'benchmark':<16}{'MiB/s':>10}{'xz MiB/s':>12}{'ratio':>8}{'range':>13}  target")
ok = True
for name in results[0]["ours"][0]:
    rate = pairs.median_of(results, lambda r: r["ours"][0][name])
    ratio, low, high = pairs.median_ratio(results, lambda r: r["ours"][0][name] / r["xz"][0])
    target = targets.get(name)
    work_name = f"LZMA unpacking {plain / mib:.0f} MiB, {name}, library level (paired)"
    reference = f"xz --format=lzma -d: {xz_rate:.1f} MiB/s"
    if target is None:
        verdict = "none (into memory)"
        bench_table.add(work_name, f"{rate:.1f} MiB/s", bench_table.mib(ours_peak), reference,
                        bench_table.mib(xz_peak), ratio)
    else:
        met = ratio >= target
        ok = ok and met
        verdict = f"{target:.2f}: {'met' if met else 'NOT MET'}"
        bench_table.add(work_name, f"{rate:.1f} MiB/s", bench_table.mib(ours_peak), reference,
                        bench_table.mib(xz_peak), ratio, f">= {target:.2f}", met)
    print(f"{name:<16}{rate:>10.1f}{xz_rate:>12.1f}{ratio:>8.2f}  ({low:.2f}-{high:.2f})  {verdict}")
sys.exit(0 if ok else 1)
PY
