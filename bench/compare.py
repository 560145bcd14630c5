#!/usr/bin/env python3
"""Runs the hash and signature benchmarks beside their reference tools on
the same data and prints the ratios.

usage: bench/compare.py [BUILD-DIR] [--size-mib N] [--rounds N]

SHA-256 of one file, at the library level: both routines of
get_file_hash against `openssl dgst -sha256` and `sha256sum` (best of the
rounds, page cache warm for all; target at least 0.9 times openssl for
each), with the peak memory of each process. The same hash through the
program is measured by bench/program.py. The GOST-style hash and the
signature checks have no reference tool; they are printed with their
targets. Exits 1 when a target is missed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import bench_table

MIB = 1024 * 1024


def timed(command, env=None, capture=False):
    """Runs a command to its end: (seconds, peak resident MiB, output).
    The peak is measured by /usr/bin/time, which starts the command from
    its own small process (a child's peak counts the memory of the process
    that forked it)."""
    with tempfile.NamedTemporaryFile(prefix="vtupd-bench-peak-") as peak_file:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file.name] + command, env=env,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL, text=True)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise subprocess.CalledProcessError(proc.returncode, command)
        peak_kib = float(open(peak_file.name).read().split()[-1])
    return elapsed, peak_kib / 1024.0, proc.stdout if capture else ""


def best_seconds(command, rounds):
    best, peak = None, 0.0
    for _ in range(rounds):
        elapsed, rss, _ = timed(command)
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, rss)
    return best, peak


def run_benchmarks(program, pattern, env):
    _, peak, out = timed([program, "--benchmark_filter=" + pattern, "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         env=env, capture=True)
    results = {"peak_mib": peak}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        results[b["run_name"]] = b
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    program = os.path.join(args.build, "bench", "bench_crypto")
    if not os.path.exists(program):
        sys.exit("no %s: configure with -DVTUPD_BUILD_BENCH=ON and build first" % program)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.bin")
        with open(path, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MIB))
        with open(path, "rb") as f:  # warm the page cache for everyone
            while f.read(16 * MIB):
                pass
        size = os.path.getsize(path)
        env = dict(os.environ, VTUPD_BENCH_FILE=path)

        references, peaks = {}, {}
        for name, command in (("openssl dgst -sha256", ["openssl", "dgst", "-sha256", path]),
                              ("sha256sum", ["sha256sum", path])):
            if shutil.which(command[0]):
                seconds, peaks[name] = best_seconds(command, args.rounds)
                references[name] = size / seconds / MIB
        ours = {}
        for run_name in ("BM_Sha256FileFast/real_time", "BM_Sha256FileSlow/real_time"):
            ours[run_name] = run_benchmarks(program, "^" + run_name.split("/")[0] + "/", env)

    print("SHA-256 of a %d MiB file, library level (MiB/s, higher is better; peak memory of the process)" %
          args.size_mib)
    for name, rate in references.items():
        print("  %-30s %8.0f %28s %6.1f MiB" % (name, rate, "", peaks[name]))
    ok = True
    for run_name, label in (("BM_Sha256FileFast/real_time", "get_file_hash (fast routine)"),
                            ("BM_Sha256FileSlow/real_time", "get_file_hash (slow routine)")):
        result = ours[run_name]
        rate = result[run_name]["bytes_per_second"] / MIB
        ratios = "  ".join("%.2fx %s" % (rate / ref, name.split()[0]) for name, ref in references.items())
        line = "  %-30s %8.0f   %-25s %6.1f MiB" % (label, rate, ratios, result["peak_mib"])
        work = "SHA-256 of a %d MiB file, %s, library level" % (args.size_mib, label)
        if "openssl dgst -sha256" in references:
            ratio = rate / references["openssl dgst -sha256"]
            met = ratio >= 0.9
            ok = ok and met
            line += "   target 0.90x openssl: %s" % ("met" if met else "NOT MET")
            bench_table.add(work, "%.0f MiB/s" % rate, bench_table.mib(result["peak_mib"]),
                            "openssl dgst -sha256: %.0f MiB/s" % references["openssl dgst -sha256"],
                            bench_table.mib(peaks["openssl dgst -sha256"]), ratio, ">= 0.90", met)
        else:
            bench_table.add(work, "%.0f MiB/s" % rate, bench_table.mib(result["peak_mib"]))
        print(line)

    other = run_benchmarks(program, "Sha256Memory|GostHash|Verify|Sign", os.environ)
    del other["peak_mib"]
    print("\nIn memory")
    for run_name, b in sorted(other.items()):
        if "bytes_per_second" in b:
            print("  %-34s %8.0f MiB/s %s" % (run_name, b["bytes_per_second"] / MIB, b.get("label", "")))
    verify = other["BM_VerifySignature"]
    per_call_us = verify["real_time"] if verify["time_unit"] == "us" else verify["real_time"] / 1000.0
    print("  %-34s %8.0f per second (%.0f us each; target under 1000 us: %s)" % (
        "signature verification", verify["items_per_second"], per_call_us,
        "met" if per_call_us < 1000 else "NOT MET"))
    print("  %-34s %8.0f per second" % ("signing", other["BM_Sign"]["items_per_second"]))
    bench_table.add("signature check, library level", "%.0f us" % per_call_us, ratio=None, target="< 1000 us",
                    met=per_call_us < 1000)
    return 0 if ok and per_call_us < 1000 else 1


if __name__ == "__main__":
    sys.exit(main())
