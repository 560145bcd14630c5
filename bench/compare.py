#!/usr/bin/env python3
"""Runs the hash and signature benchmarks beside their reference tools on
the same data and prints the ratios.

usage: bench/compare.py [BUILD-DIR] [--size-mib N] [--rounds N]

SHA-256 of one file, at the library level: both routines of
get_file_hash against `openssl dgst -sha256` and `sha256sum`, page cache
warm for all. Each round runs the four processes once, in an order that
rotates from round to round; the ratios are taken within a round and their
median is quoted with the range (target at least 0.9 times openssl for
each routine), with the peak memory of each process. The same hash through the
program is measured by bench/program.py. The GOST-style hash and the
signature checks have no reference tool; they are printed with their
targets. Exits 1 when a target is missed.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

import bench_table
import pairs

MIB = 1024 * 1024


def ours_rate(program, run_name, env):
    """One process of the benchmark for one routine: (MiB/s, peak MiB)."""
    _, peak_kib, out = pairs.run([program, "--benchmark_filter=^" + run_name.split("/")[0] + "/",
                                  "--benchmark_format=json", "--benchmark_repetitions=1"], env=env, capture=True)
    runs = [b for b in json.loads(out)["benchmarks"] if b["name"] == run_name]
    if not runs or runs[0].get("error_occurred"):
        sys.exit("%s failed: %s" % (run_name, runs[0].get("error_message") if runs else "not run"))
    return runs[0]["bytes_per_second"] / MIB, peak_kib / 1024.0


def run_benchmarks(program, pattern, env):
    _, peak_kib, out = pairs.run([program, "--benchmark_filter=" + pattern, "--benchmark_format=json",
                                  "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                                 env=env, capture=True)
    results = {"peak_mib": peak_kib / 1024.0}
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

        routines = (("BM_Sha256FileFast/real_time", "get_file_hash (fast routine)"),
                    ("BM_Sha256FileSlow/real_time", "get_file_hash (slow routine)"))
        tools = [(name, command) for name, command in (("openssl dgst -sha256", ["openssl", "dgst", "-sha256", path]),
                                                        ("sha256sum", ["sha256sum", path]))
                 if shutil.which(command[0])]

        def tool_runner(command):
            def run():
                seconds, peak_kib, _ = pairs.run(command)
                return size / seconds / MIB, peak_kib / 1024.0
            return run

        runners = {run_name: (lambda run_name=run_name: ours_rate(program, run_name, env)) for run_name, _ in routines}
        runners.update({name: tool_runner(command) for name, command in tools})
        rounds = pairs.interleaved(runners, args.rounds)

    rate = lambda name: pairs.median_of(rounds, lambda r: r[name][0])
    peak = lambda name: pairs.peak_of(rounds, lambda r: r[name][1])
    print("SHA-256 of a %d MiB file, library level (MiB/s, higher is better; %d rounds in rotating order, medians; "
          "peak memory of the process)" % (args.size_mib, args.rounds))
    for name, _ in tools:
        print("  %-30s %8.0f %40s %6.1f MiB" % (name, rate(name), "", peak(name)))
    ok = True
    for run_name, label in routines:
        ratios = {name: pairs.median_ratio(rounds, lambda r, name=name: r[run_name][0] / r[name][0])
                  for name, _ in tools}
        shown = "  ".join("%.2fx %s (%.2f-%.2f)" % (ratio[0], name.split()[0], ratio[1], ratio[2])
                          for name, ratio in ratios.items())
        line = "  %-30s %8.0f   %-37s %6.1f MiB" % (label, rate(run_name), shown, peak(run_name))
        work = "SHA-256 of a %d MiB file, %s, library level (paired)" % (args.size_mib, label)
        if "openssl dgst -sha256" in ratios:
            ratio = ratios["openssl dgst -sha256"][0]
            met = ratio >= 0.9
            ok = ok and met
            line += "   target 0.90x openssl: %s" % ("met" if met else "NOT MET")
            bench_table.add(work, "%.0f MiB/s" % rate(run_name), bench_table.mib(peak(run_name)),
                            "openssl dgst -sha256: %.0f MiB/s" % rate("openssl dgst -sha256"),
                            bench_table.mib(peak("openssl dgst -sha256")), ratio, ">= 0.90", met)
        else:
            bench_table.add(work, "%.0f MiB/s" % rate(run_name), bench_table.mib(peak(run_name)))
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
    with_table = other["BM_VerifySignatureWithTable"]
    table_us = with_table["real_time"] if with_table["time_unit"] == "us" else with_table["real_time"] / 1000.0
    print("  %-34s %8.0f per second (%.0f us each)" % (
        "verification over the key's table", with_table["items_per_second"], table_us))
    print("  %-34s %8.0f per second" % ("signing", other["BM_Sign"]["items_per_second"]))
    bench_table.add("signature check, library level", "%.0f us" % per_call_us, ratio=None, target="< 1000 us",
                    met=per_call_us < 1000)
    bench_table.add("signature check over the key's table (as for the built-in key), library level",
                    "%.0f us" % table_us)
    return 0 if ok and per_call_us < 1000 else 1


if __name__ == "__main__":
    sys.exit(main())
