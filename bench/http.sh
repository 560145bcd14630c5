#!/usr/bin/env bash
# A large file fetched over loopback from nginx by the HTTP zone (verified
# download: transfer, hash check, rename) beside `curl -o` of the same file:
# MiB/s of both, the ratio, and the peak memory of both. curl -o followed by
# `openssl dgst -sha256` of the file is shown too: the same work as ours.
# Exits 1 when a target is missed (0.8 times curl -o, under 64 MiB).
#
#   bench/http.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
size_mib=${2:-1024}
prog="$build/bench/bench_http"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed (tools/setup.sh installs it)" >&2; exit 1; }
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

# Seconds of the best of five runs of a command that writes the file named
# first (removed before each run), and its peak memory in KiB.
best_run() {
  python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
out = sys.argv.pop(1)
best = None
for _ in range(5):
    if os.path.exists(out):
        os.remove(out)
    start = time.monotonic()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    t = time.monotonic() - start
    best = t if best is None or t < best else best
print(best, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

read -r curl_seconds curl_peak < <(best_run "$work/out/curl.bin" curl -s -o "$work/out/curl.bin" "http://127.0.0.1:$port/big.bin")
# The same work as the verified download: fetch, then check the hash.
read -r check_seconds _ < <(best_run "$work/out/curl.bin" sh -c \
  'curl -s -o "$1" "$2" && openssl dgst -sha256 "$1"' sh "$work/out/curl.bin" "http://127.0.0.1:$port/big.bin")
rm -f "$work/out/curl.bin"
"$prog" "${args[@]}" --benchmark_format=json --benchmark_repetitions=5 >"$work/ours.json"
ours_peak=$(python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$prog" "${args[@]}" --once)

python3 - "$work/ours.json" "$size" "$curl_seconds" "$curl_peak" "$ours_peak" "$check_seconds" <<'PY'
import json, sys
import bench_table
report = json.load(open(sys.argv[1]))
size, curl_seconds = int(sys.argv[2]), float(sys.argv[3])
curl_peak, ours_peak = int(sys.argv[4]), int(sys.argv[5])
mib = 1024.0 * 1024.0
curl_rate = size / curl_seconds / mib
check_rate = size / float(sys.argv[6]) / mib
best = {}
for b in report["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/")[0]
    best[name] = max(best.get(name, 0.0), b["bytes_per_second"] / mib)
print(f"file: {size / mib:.0f} MiB over loopback from nginx (best of five runs each)")
print(f"{'benchmark':<28}{'MiB/s':>10}{'curl MiB/s':>12}{'ratio':>8}")
for name, rate in best.items():
    print(f"{name:<28}{rate:>10.1f}{curl_rate:>12.1f}{rate / curl_rate:>8.2f}")
verified = best.get("BM_VerifiedDownload", 0.0)
ratio = verified / curl_rate
print(f"{'curl -o, then openssl dgst':<28}{check_rate:>10.1f}{'':>12}{'':>8}")
print(f"verified download beside curl -o: {ratio:.2f}, target 0.80: {'met' if ratio >= 0.8 else 'NOT MET'}")
print(f"verified download beside curl -o and a hash check: ratio {verified / check_rate:.2f}")
peak_ok = ours_peak < 64 * 1024
print(f"peak memory: HTTP zone {ours_peak / 1024:.1f} MiB (limit 64 MiB{'' if peak_ok else ': OVER'}), "
      f"curl -o {curl_peak / 1024:.1f} MiB")
work = f"HTTP zone download of {size / mib:.0f} MiB from nginx, verified"
bench_table.add(work, f"{verified:.1f} MiB/s", bench_table.mib(ours_peak / 1024), f"curl -o: {curl_rate:.1f} MiB/s",
                bench_table.mib(curl_peak / 1024), ratio, ">= 0.80", ratio >= 0.8)
bench_table.add(work + ", beside curl -o and a hash check", f"{verified:.1f} MiB/s", bench_table.mib(ours_peak / 1024),
                f"curl -o, then openssl dgst: {check_rate:.1f} MiB/s", bench_table.NONE, verified / check_rate)
bench_table.add("HTTP zone download, peak memory", bench_table.NONE, bench_table.mib(ours_peak / 1024), "curl -o",
                bench_table.mib(curl_peak / 1024), None, "< 64 MiB",
                peak_ok)
sys.exit(0 if ratio >= 0.8 and peak_ok else 1)
PY
