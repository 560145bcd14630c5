#!/usr/bin/env bash
# vtupd-make-zone over a description of many components and small files
# (default 1,000 components, 20,000 files of 64 KiB, one in ten packed),
# beside a reference that does the work any zone maker must: one Python
# process that copies every file into a zone folder, hashes each copy with
# SHA-256 and packs the packed ones as LZMA (preset 5, the packer's level),
# all in C code of the standard library. Whole processes in interleaved
# pairs, the median of the pair ratios (the reference's time over ours);
# targets: at least 0.67 (at most 1.5 times the reference's time), and peak
# memory at most 3 times the largest file read plus 32 MiB, however many
# files the description names.
#
#   bench/make-zone.sh [BUILD_DIR] [COMPONENTS] [FILES] [FILE_BYTES] [PAIRS]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-build}
components=${2:-1000}
files=${3:-20000}
file_bytes=${4:-65536}
pairs=${5:-5}
prog="$build/tools/vtupd-make-zone"
[ -x "$prog" ] || { echo "no $prog: build the tools first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (tools/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$prog" "$source_dir/tests/keys/dev-private.key" "$components" "$files" "$file_bytes" "$pairs" <<'PY'
import os, random, sys
import bench_table, pairs
work, prog, key = sys.argv[1], sys.argv[2], sys.argv[3]
components, files, file_bytes, rounds = (int(v) for v in sys.argv[4:8])
src = os.path.join(work, "src")
os.makedirs(src)

# The same bytes on every machine: text-like, so packing has work to do;
# each file a stretch of one text from its own place.
rng = random.Random(12)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4096)]
text = bytearray()
while len(text) < (4 << 20) + file_bytes:
    text += words[rng.randrange(len(words))] + (b"\n" if rng.random() < 0.1 else b" ")
text = bytes(text)
lines = ["version 12 1000", "product suite " + " ".join("c%d" % i for i in range(components)), "group base 1000"]
packed = []
per = files // components
n = 0
for i in range(components):
    lines += ["component c%d base" % i, "revision 1"]
    for j in range(per):
        name = "f%d_%d" % (i, j)
        start = rng.randrange(4 << 20)
        with open(os.path.join(src, name), "wb") as f:
            f.write((b"%d/%d " % (i, j) + text[start:start + file_bytes])[:file_bytes])
        flag = " packed" if n % 10 == 0 else ""
        if flag:
            packed.append(name)
        lines.append("file common/data/%s src/%s%s" % (name, name, flag))
        n += 1
with open(os.path.join(work, "zone.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
with open(os.path.join(work, "packed.txt"), "w") as f:
    f.write("\n".join(packed) + "\n")

REFERENCE = r'''
import hashlib, lzma, os, shutil, sys
src, out, packed_list = sys.argv[1:4]
packed = set(open(packed_list).read().split())
os.makedirs(out)
for name in sorted(os.listdir(src)):
    target = os.path.join(out, name)
    shutil.copyfile(os.path.join(src, name), target)
    with open(target, "rb") as f:
        data = f.read()
    hashlib.sha256(data).hexdigest()
    if name in packed:
        with open(target + ".lzma", "wb") as f:
            f.write(lzma.compress(data, format=lzma.FORMAT_ALONE, preset=5))
'''
reference_script = os.path.join(work, "reference.py")
with open(reference_script, "w") as f:
    f.write(REFERENCE)

ours_out, ref_out = os.path.join(work, "zone"), os.path.join(work, "reference")


def ours():
    pairs.settle(ours_out)
    seconds, peak_kib, _ = pairs.run([prog, "--key", key, "--describe", os.path.join(work, "zone.txt"), ours_out])
    return seconds, peak_kib


def reference():
    pairs.settle(ref_out)
    seconds, peak_kib, _ = pairs.run([sys.executable, reference_script, src, ref_out, os.path.join(work, "packed.txt")])
    return seconds, peak_kib


results = pairs.interleaved({"ours": ours, "reference": reference}, rounds)
ratio, low, high = pairs.median_ratio(results, lambda r: r["reference"][0] / r["ours"][0])
ours_s = pairs.median_of(results, lambda r: r["ours"][0])
ref_s = pairs.median_of(results, lambda r: r["reference"][0])
ours_peak = pairs.peak_of(results, lambda r: r["ours"][1]) / 1024.0
ref_peak = pairs.peak_of(results, lambda r: r["reference"][1]) / 1024.0
memory_target = 3 * file_bytes / (1024.0 * 1024.0) + 32
time_met, memory_met = ratio >= 0.67, ours_peak <= memory_target
work_name = "zone maker, %d components, %d files of %d KiB" % (components, files, file_bytes // 1024)
print("%s: ours %.2f s, reference %.2f s, reference / ours %.2f (%.2f to %.2f), target at least 0.67: %s"
      % (work_name, ours_s, ref_s, ratio, low, high, "met" if time_met else "MISSED"))
print("peak memory: ours %.1f MiB, reference %.1f MiB, target at most %.1f MiB: %s"
      % (ours_peak, ref_peak, memory_target, "met" if memory_met else "MISSED"))
bench_table.add(work_name + ", time", "%.2f s" % ours_s, bench_table.mib(ours_peak), "%.2f s" % ref_s,
                bench_table.mib(ref_peak), ratio, "at least 0.67", time_met)
bench_table.add(work_name + ", peak memory", bench_table.mib(ours_peak), bench_table.NONE, bench_table.NONE,
                bench_table.NONE, None, "at most %.1f MiB" % memory_target, memory_met)
sys.exit(0 if time_met and memory_met else 1)
PY
