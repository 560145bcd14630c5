#!/usr/bin/env python3
"""The paths a user takes, through the whole program, beside the reference
tools on the same files, and the ratios against their targets.

usage: bench/program.py [BUILD-DIR] [--hash-mib N] [--lzma-mib N] [--pairs N]

Makes its data in a temporary directory (removed at the end): two equal
files of --hash-mib MiB for vtupd.are_files_equal beside
`openssl dgst -sha256` on both (page cache warm, then cold), and two texts of
--lzma-mib MiB packed in the .lzma container for vtupd.lzma_unpack beside
`xz --format=lzma -dc` into a file: `seq` output (highly packed) and text
records mixed with noise. bench_program runs each pair of whole processes
in turn; the ratio is the reference's time over the program's (at least 0.9
is the target), quoted as the median of the pairs with their range, and the
peak memory of each process is printed beside it. Exits 1 when a target is
missed or a benchmark could not run.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

import bench_table

MIB = 1024 * 1024
TARGET = 0.9


def write_random(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))


def write_seq(path, size):
    with open(path, "wb") as f:
        written, n = 0, 1
        while written < size:
            chunk = ("\n".join(str(i) for i in range(n, n + 100000)) + "\n").encode()
            n += 100000
            f.write(chunk[: size - written])
            written += min(len(chunk), size - written)


def write_mixed(path, size):
    # Text records mixed with stretches of noise, like the files of a zone.
    rnd = random.Random(42)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 12)))
             for _ in range(2000)]
    with open(path, "wb") as f:
        written = 0
        while written < size:
            if rnd.random() < 0.01:
                chunk = rnd.randbytes(rnd.randint(256, 8192))
            else:
                lines = [" ".join(rnd.choices(words, k=rnd.randint(5, 40))) for _ in range(64)]
                chunk = ("\n".join(lines) + "\n").encode()
            chunk = chunk[: size - written]
            f.write(chunk)
            written += len(chunk)


def pack(plain, packed):
    # xz writes the container with an unknown size and an end marker; the
    # program wants the size in the header (the marker after it is accepted).
    with open(packed, "wb") as out:
        subprocess.run(["xz", "--format=lzma", "-1", "-c", plain], check=True, stdout=out)
    with open(packed, "r+b") as f:
        f.seek(5)
        f.write(struct.pack("<Q", os.path.getsize(plain)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--hash-mib", type=int, default=512)
    parser.add_argument("--lzma-mib", type=int, default=256)
    parser.add_argument("--pairs", type=int, default=7)
    args = parser.parse_args()
    program = os.path.join(args.build, "bench", "bench_program")
    if not os.path.exists(program):
        sys.exit("no %s: configure with -DVTUPD_BUILD_BENCH=ON and build first" % program)
    for tool in ("openssl", "xz"):
        if not shutil.which(tool):
            sys.exit("%s is needed as the reference" % tool)

    with tempfile.TemporaryDirectory(prefix="vtupd-bench-") as tmp:
        write_random(os.path.join(tmp, "hash-a.bin"), args.hash_mib * MIB)
        shutil.copyfile(os.path.join(tmp, "hash-a.bin"), os.path.join(tmp, "hash-b.bin"))
        for name, maker in (("seq", write_seq), ("mixed", write_mixed)):
            plain = os.path.join(tmp, name + ".bin")
            maker(plain, args.lzma_mib * MIB)
            pack(plain, os.path.join(tmp, name + ".lzma"))
        os.sync()  # the data on the disk before the cold runs begin
        run = subprocess.run([program, "--dir=" + tmp, "--pairs=%d" % args.pairs, "--benchmark_format=json"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            sys.exit("bench_program failed")
        report = json.loads(run.stdout)

    pairs = {}
    failed = []
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            failed.append("%s: %s" % (name, b.get("error_message", "error")))
            continue
        if b.get("run_type") != "iteration":
            continue
        pairs.setdefault(name, []).append(b)

    ms = lambda seconds: seconds * 1000.0
    print("Through the program (whole processes, %d pairs each; ratio = reference time / program time)" % args.pairs)
    print("  %-40s %10s %10s %18s %7s %11s %11s  %s" % ("path", "ours ms", "ref ms", "ratio med (min-max)", "target",
                                                        "ours MiB", "ref MiB", "verdict"))
    ok = not failed
    for name, runs in pairs.items():
        ratios = [r["ratio"] for r in runs]
        ours = statistics.median(r["real_time"] / 1000.0 for r in runs)  # reported in ms
        ref = statistics.median(r["reference_s"] for r in runs)
        peak = max(r["peak_mib"] for r in runs)
        ref_peak = max(r["reference_peak_mib"] for r in runs)
        ratio = statistics.median(ratios)
        met = ratio >= TARGET
        ok = ok and met
        label = name.split("/iterations")[0]
        if label.startswith("sha256"):
            label += " (openssl)"
        else:
            label += " (xz)"
        print("  %-40s %10.0f %10.0f %6.2f (%.2f-%.2f) %7.2f %11.1f %11.1f  %s" % (
            label, ms(ours), ms(ref), ratio, min(ratios), max(ratios), TARGET, peak, ref_peak,
            "met" if met else "NOT MET"))
        tool = label[label.rindex("(") + 1 : -1]
        bench_table.add("through the program: " + label[: label.rindex("(")].strip(), "%.0f ms" % ms(ours),
                        bench_table.mib(peak), "%s: %.0f ms" % (tool, ms(ref)), bench_table.mib(ref_peak), ratio,
                        ">= %.2f" % TARGET, met)
    for f in failed:
        print("  FAILED %s" % f)
        bench_table.add("through the program: " + f, "failed", met=False)
    return 0 if ok and pairs else 1


if __name__ == "__main__":
    sys.exit(main())
