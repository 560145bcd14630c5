#!/usr/bin/env python3
"""Runs the hash and signature benchmarks beside their reference tools on
the same data and prints the ratios.

usage: bench/compare.py [BUILD-DIR] [--size-mib N] [--rounds N]

SHA-256 of one file: our mapped and reading routines against
`openssl dgst -sha256` and `sha256sum` (best of the rounds, page cache
warm for all). The GOST-style hash and the signature checks have no
reference tool; they are printed with their targets.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def best_seconds(command, rounds):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def run_benchmarks(program, pattern, env):
    out = subprocess.run([program, "--benchmark_filter=" + pattern, "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True, env=env).stdout
    results = {}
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

        references = {}
        if shutil.which("openssl"):
            references["openssl dgst -sha256"] = size / best_seconds(["openssl", "dgst", "-sha256", path],
                                                                    args.rounds) / MIB
        if shutil.which("sha256sum"):
            references["sha256sum"] = size / best_seconds(["sha256sum", path], args.rounds) / MIB
        ours = run_benchmarks(program, "Sha256File", env)

    print("SHA-256 of a %d MiB file (MiB/s, higher is better)" % args.size_mib)
    for name, rate in references.items():
        print("  %-28s %8.0f" % (name, rate))
    ok = True
    for run_name, label in (("BM_Sha256FileMapped/real_time", "get_file_hash (mapped)"),
                            ("BM_Sha256FileRead/real_time", "get_file_hash (read)")):
        rate = ours[run_name]["bytes_per_second"] / MIB
        ratios = "  ".join("%.2fx %s" % (rate / ref, name.split()[0]) for name, ref in references.items())
        print("  %-28s %8.0f   %s" % (label, rate, ratios))
    if "openssl dgst -sha256" in references:
        rate = ours["BM_Sha256FileMapped/real_time"]["bytes_per_second"] / MIB
        ratio = rate / references["openssl dgst -sha256"]
        ok = ratio >= 0.9
        print("  target: mapped at least 0.90x openssl: %.2fx %s" % (ratio, "met" if ok else "NOT MET"))

    other = run_benchmarks(program, "Sha256Memory|GostHash|Verify|Sign", os.environ)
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
    return 0 if ok and per_call_us < 1000 else 1


if __name__ == "__main__":
    sys.exit(main())
