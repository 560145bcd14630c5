#!/usr/bin/env bash
# A large file fetched over loopback from nginx by the HTTP zone (verified
# download: transfer, hash check, rename) beside `curl -o` of the same file:
# whole processes in rounds whose order rotates, MiB/s of both, the median
# of the per-round ratios, and the peak memory of both. curl -o followed by
# `openssl dgst -sha256` of the file is shown too: the same work as ours.
# Exits 1 when a target is missed (0.8 times curl -o, under 64 MiB).
#
#   bench/http.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
size_mib=${2:-1024}
rounds=${3:-5}
prog="$build/bench/bench_http"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (tools/setup.sh installs it)" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/out"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/root/big.bin"
size=$(stat -c %s "$work/root/big.bin")
hash=$(sha256sum "$work/root/big.bin" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# shellcheck source=tools/loopback-nginx.sh
. "$(dirname "$0")/../tools/loopback-nginx.sh"
start_loopback_nginx "$work/root" "$work/nginx" "$port" off

args=(--url="http://127.0.0.1:$port" --name=big.bin --hash="$hash" --size="$size" --dir="$work/out")

# Whole processes in rounds: our verified download (bench_http --once),
# curl -o, and curl -o followed by openssl dgst -sha256 (the same work as
# ours), in an order that rotates from round to round; the ratios are taken
# within each round, and the medians quoted. Before each run the last
# output is removed and the disk left to finish with it (sync, one second).
# Peaks from /usr/bin/time.
"$prog" "${args[@]}" --benchmark_format=json --benchmark_repetitions=3 >"$work/ours.json"
python3 - "$work" "$size" "$rounds" "http://127.0.0.1:$port/big.bin" "$prog" "${args[@]}" <<'PY'
import json, os, statistics, sys
import bench_table, pairs
work, size, rounds, url, prog, args = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:]
mib = 1024.0 * 1024.0
out = os.path.join(work, "out")
fetched, curl_file = os.path.join(out, "fetched.bin"), os.path.join(out, "curl.bin")
commands = {
    "ours": ([prog] + args + ["--once"], fetched),
    "curl": (["curl", "-s", "-o", curl_file, url], curl_file),
    "check": (["sh", "-c", 'curl -s -o "$1" "$2" && openssl dgst -sha256 "$1"', "sh", curl_file, url], curl_file),
}
# Wall seconds and peak KiB of one run; the file it writes is new, and the
# last run's file is gone from the disk before it starts.
def runner(command, target):
    def run():
        pairs.settle(target)
        return pairs.run(command)[:2]
    return run
runners = {who: runner(command, target) for who, (command, target) in commands.items()}
results = pairs.interleaved(runners, rounds)
times = {who: [r[who][0] for r in results] for who in commands}
peaks = {who: pairs.peak_of(results, lambda r, who=who: r[who][1]) for who in commands}
curl_ratios = pairs.ratios(results, lambda r: r["curl"][0] / r["ours"][0])
check_ratios = pairs.ratios(results, lambda r: r["check"][0] / r["ours"][0])
for target in (fetched, curl_file):
    if os.path.exists(target):
        os.remove(target)

rate = lambda who: size / statistics.median(times[who]) / mib
ratio, check_ratio = statistics.median(curl_ratios), statistics.median(check_ratios)
ours_peak, curl_peak = peaks["ours"], peaks["curl"]
print(f"file: {size / mib:.0f} MiB over loopback from nginx ({rounds} rounds of whole processes, medians)")
print(f"{'process':<34}{'MiB/s':>10}{'peak MiB':>10}")
print(f"{'verified download (ours)':<34}{rate('ours'):>10.1f}{ours_peak / 1024:>10.1f}")
print(f"{'curl -o':<34}{rate('curl'):>10.1f}{curl_peak / 1024:>10.1f}")
print(f"{'curl -o, then openssl dgst':<34}{rate('check'):>10.1f}{peaks['check'] / 1024:>10.1f}")
for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]:
    if b.get("run_type") == "iteration":
        print(f"  in process: {b['run_name'].split('/')[0]:<22}{b['bytes_per_second'] / mib:>10.1f} MiB/s")
print(f"verified download beside curl -o: {ratio:.2f} ({min(curl_ratios):.2f}-{max(curl_ratios):.2f}), "
      f"target 0.80: {'met' if ratio >= 0.8 else 'NOT MET'}")
print(f"verified download beside curl -o and a hash check: ratio {check_ratio:.2f}")
peak_ok = ours_peak < 64 * 1024
print(f"peak memory: HTTP zone {ours_peak / 1024:.1f} MiB (limit 64 MiB{'' if peak_ok else ': OVER'}), "
      f"curl -o {curl_peak / 1024:.1f} MiB")
work_name = f"HTTP zone download of {size / mib:.0f} MiB from nginx, verified, whole process (paired)"
bench_table.add(work_name, f"{rate('ours'):.1f} MiB/s", bench_table.mib(ours_peak / 1024),
                f"curl -o: {rate('curl'):.1f} MiB/s", bench_table.mib(curl_peak / 1024), ratio, ">= 0.80", ratio >= 0.8)
bench_table.add(work_name + ", beside curl -o and a hash check", f"{rate('ours'):.1f} MiB/s",
                bench_table.mib(ours_peak / 1024), f"curl -o, then openssl dgst: {rate('check'):.1f} MiB/s",
                bench_table.mib(peaks["check"] / 1024), check_ratio)
bench_table.add("HTTP zone download, peak memory", bench_table.NONE, bench_table.mib(ours_peak / 1024), "curl -o",
                bench_table.mib(curl_peak / 1024), None, "< 64 MiB", peak_ok)
sys.exit(0 if ratio >= 0.8 and peak_ok else 1)
PY
