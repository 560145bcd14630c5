#!/usr/bin/env bash
# The update run through the loader over a zone of 1,000 components and
# 20,000 files served by nginx on loopback (bench_sync), beside curl fetching
# the same files over one connection (one curl process, every address in a
# --config file, keep-alive):
#   - a full sync into an empty repository; targets: at least 1.0 times curl
#     (ratio = curl time / our time), paired runs taking turns at going first,
#     median of the pair ratios, and a peak of at most 32 MiB; the sync may
#     use a second connection for the components' meta files, and both sides'
#     connection counts go into the row;
#   - a second sync that finds nothing new; targets: one request per zone,
#     under 50 ms, peak memory under 64 MiB; measured in process (the
#     benchmark's median) and as a whole host process that syncs once beside
#     a curl process fetching versions.xml (interleaved pairs, medians);
#   - the same no-change sync in process over a zone of 10,000 components;
#     target: under 50 ms.
# Before each timed full sync, that side's last output is removed and the
# disk is left to finish with it (sync, one second).
# Requests and connections are counted from nginx's access log; peak memory
# comes from /usr/bin/time. The zone is built once in a temporary directory
# and removed at the end. Exits 1 when a target is missed.
# When BENCH_TABLE names a file, one line per measured work goes to it
# (bench/bench_table.py).
#
#   bench/sync.sh [BUILD_DIR] [PAIRS] [COMPONENTS] [FILES]
#
# With SYNC_FULL_ONLY=1 only the full sync is measured, and its row is one
# of the scaling rows (bench/sync-scaling.sh): the ratio must hold at 1.0,
# the peak is shown as it grows.
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
pairs=${2:-5}
components=${3:-1000}
files=${4:-20000}
prog="$build/bench/bench_sync"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (tools/setup.sh installs it)" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d)
nginx_pid=""
big_nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$big_nginx_pid" ] && kill "$big_nginx_pid" 2>/dev/null && wait "$big_nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/nginx/temp"

echo "building a zone of $components components and $files files"
"$prog" --make-zone="$work/zone" --components="$components" --files="$files"
big_components=10000
echo "building a zone of $big_components components for the no-change sync"
"$prog" --make-zone="$work/big-zone" --components="$big_components" --files="$big_components" \
  --write-state="$work/big-state.txt"

# shellcheck source=tools/loopback-nginx.sh
. "$(dirname "$0")/../tools/loopback-nginx.sh"
start_loopback_nginx "$work/big-zone" "$work/big-nginx" "" "$work/big-nginx/access.log counted"
big_nginx_pid=$nginx_pid
big_port=$nginx_port
start_loopback_nginx "$work/zone" "$work/nginx" "" "$work/nginx/access.log counted"
port=$nginx_port

# curl's list: every file of the zone, which is what the full sync fetches.
(cd "$work/zone" && find . -type f -printf '%P\n' | sort) | while IFS= read -r rel; do
  printf 'url = "http://127.0.0.1:%s/%s"\noutput = "%s/curl/%s"\n' "$port" "$rel" "$work" "$rel"
done >"$work/curl.conf"
printf 'globoff\nsilent\nshow-error\nfail\ncreate-dirs\n' >>"$work/curl.conf"

python3 - "$prog" "$port" "$work" "$pairs" "$components" "$files" "$big_port" "$big_components" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
import bench_table

prog, port, work, pairs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
components, files = int(sys.argv[5]), int(sys.argv[6])
big_port, big_components = sys.argv[7], int(sys.argv[8])
url = f"http://127.0.0.1:{port}"
access_log = os.path.join(work, "nginx", "access.log")
ours_args = [prog, f"--url={url}", f"--repo={work}/repo", f"--state={work}/state.txt", "--benchmark_format=json"]


def log_lines():
    with open(access_log) as f:
        return f.read().splitlines()


def timed(cmd, stdout=subprocess.DEVNULL):
    """Wall seconds, peak KiB (from /usr/bin/time) and stdout of one run."""
    peak_file = os.path.join(work, "peak.txt")
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + cmd, stdout=subprocess.PIPE, check=True)
    seconds = time.monotonic() - start
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return seconds, peak, run.stdout


def requests_since(before):
    lines = log_lines()[before:]
    return len(lines), len({line.split()[0] for line in lines}), sum(1 for l in lines if l.split()[1] != "200")


def settle(output):
    """Removes a side's last output and lets the disk finish with it: the
    removal of tens of thousands of files (and the discards the file system
    sends for them) would otherwise land in whichever run comes next."""
    shutil.rmtree(output, ignore_errors=True)
    os.sync()
    time.sleep(1)


def run_ours_full():
    settle(os.path.join(work, "repo"))
    _, peak, out = timed(ours_args + ["--benchmark_filter=BM_FullSync"])
    bench = json.loads(out)["benchmarks"][0]
    if bench.get("error_occurred"):
        sys.exit(f"full sync failed: {bench.get('error_message')}")
    return bench["real_time"] / 1000.0, peak


def run_curl():
    settle(os.path.join(work, "curl"))
    seconds, peak, _ = timed(["curl", "--config", os.path.join(work, "curl.conf")])
    return seconds, peak


ours_t, curl_t, ratios, ours_peaks, curl_peaks = [], [], [], [], []
counts = {}
for i in range(pairs):
    order = ["ours", "curl"] if i % 2 == 0 else ["curl", "ours"]
    got = {}
    for who in order:
        before = len(log_lines())
        got[who] = run_ours_full() if who == "ours" else run_curl()
        counts[who] = requests_since(before)
    ours_t.append(got["ours"][0]); ours_peaks.append(got["ours"][1])
    curl_t.append(got["curl"][0]); curl_peaks.append(got["curl"][1])
    ratios.append(got["curl"][0] / got["ours"][0])
    print(f"pair {i + 1}: ours {got['ours'][0] * 1000:.0f} ms, curl {got['curl'][0] * 1000:.0f} ms, "
          f"ratio {ratios[-1]:.2f}", flush=True)

mib = 1024.0
full_ratio = statistics.median(ratios)
full_ours, full_curl = statistics.median(ours_t) * 1000, statistics.median(curl_t) * 1000
full_peak, full_curl_peak = max(ours_peaks) / mib, max(curl_peaks) / mib
full_only = os.environ.get("SYNC_FULL_ONLY") == "1"
full_met = full_ratio >= 1.0 and (full_only or full_peak <= 32)
o_req, o_conn, o_bad = counts["ours"]
c_req, c_conn, c_bad = counts["curl"]
full_work = (f"full sync {components:,} components / {files:,} files "
             f"(ours {o_conn} connection{'s' if o_conn != 1 else ''}, curl {c_conn})")
if full_only:
    print(f"full sync, {components} components, {files} files (median of {pairs} pairs): ours {full_ours:.0f} ms, "
          f"peak {full_peak:.1f} MiB, {o_req} requests over {o_conn} connection(s); curl {full_curl:.0f} ms, "
          f"peak {full_curl_peak:.1f} MiB, {c_req} requests over {c_conn} connection(s); ratio {full_ratio:.2f} "
          f"(pairs {min(ratios):.2f}-{max(ratios):.2f}), target 1.00: {'met' if full_met else 'NOT MET'}")
    bench_table.add(full_work, f"{full_ours:.0f} ms", bench_table.mib(full_peak),
                    f"curl, one connection: {full_curl:.0f} ms", bench_table.mib(full_curl_peak), full_ratio,
                    ">= 1.00 (holds)", full_met)
    sys.exit(0 if full_met else 1)

# The no-change sync: one sync per repetition, timed by the benchmark
# itself (median); the requests per sync from the access log. Its peak
# memory from a process that makes one sync, as a host does.
_, nc_peak, _ = timed(ours_args + ["--benchmark_filter=BM_NoChangeSync", "--benchmark_repetitions=1"])
before = len(log_lines())
_, _, out = timed(ours_args + ["--benchmark_filter=BM_NoChangeSync", f"--benchmark_repetitions={max(3 * pairs, 9)}"])
nc_runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
if not nc_runs or any(b.get("error_occurred") for b in nc_runs):
    sys.exit("no-change sync failed: " + (nc_runs[0].get("error_message", "") if nc_runs else "no result"))
nc_iterations = sum(b["iterations"] for b in nc_runs)
nc_requests, _, _ = requests_since(before)
per_sync = nc_requests / nc_iterations
nc_ms = statistics.median(b["real_time"] for b in nc_runs)
nc_peak /= mib
# The no-change sync as a host makes it: a process that syncs once, beside a
# curl process fetching versions.xml, in interleaved pairs; requests and
# connections of each side from the access log.
once_args = [prog, f"--url={url}", f"--repo={work}/repo", f"--state={work}/state.txt", "--no-change-once"]
curl_one_args = ["curl", "-sf", "-o", "/dev/null", f"{url}/versions.xml"]
proc = {"ours": [], "curl": []}
proc_peak = {"ours": 0, "curl": 0}
proc_counts = {"ours": [0, 0], "curl": [0, 0]}
proc_ratios = []
for i in range(max(3 * pairs, 9)):
    got = {}
    for who in (("ours", "curl") if i % 2 == 0 else ("curl", "ours")):
        before = len(log_lines())
        seconds, peak, _ = timed(once_args if who == "ours" else curl_one_args)
        req, conn, _ = requests_since(before)
        proc_counts[who][0] += req
        proc_counts[who][1] += conn
        proc[who].append(seconds)
        proc_peak[who] = max(proc_peak[who], peak)
        got[who] = seconds
    proc_ratios.append(got["curl"] / got["ours"])
runs = len(proc_ratios)
proc_ms = statistics.median(proc["ours"]) * 1000
one_ms = statistics.median(proc["curl"]) * 1000
proc_ratio = statistics.median(proc_ratios)
one_peak = proc_peak["curl"] / mib
proc_peak_mib = proc_peak["ours"] / mib
nc_met = per_sync <= 1.0 and nc_ms < 50 and nc_peak < 64
proc_met = proc_ms < 50 and proc_peak_mib < 64 and proc_counts["ours"][0] <= runs

# The same in process over 10,000 components.
big_args = [prog, f"--url=http://127.0.0.1:{big_port}", f"--repo={work}/big-repo", f"--state={work}/big-state.txt",
            "--benchmark_format=json", "--benchmark_filter=BM_NoChangeSync",
            f"--benchmark_repetitions={max(pairs, 5)}"]
_, big_peak, out = timed(big_args)
big_runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
if not big_runs or any(b.get("error_occurred") for b in big_runs):
    sys.exit("no-change sync over 10,000 components failed: " +
             (big_runs[0].get("error_message", "") if big_runs else "no result"))
big_ms = statistics.median(b["real_time"] for b in big_runs)
big_met = big_ms < 50

print(f"zone: {components} components, {files} files, served by nginx on loopback")
print(f"full sync (median of {pairs} pairs):")
print(f"  ours  {full_ours:8.0f} ms  peak {full_peak:6.1f} MiB  {o_req} requests over {o_conn} connection(s)"
      f"{f', {o_bad} not 200' if o_bad else ''}")
print(f"  curl  {full_curl:8.0f} ms  peak {full_curl_peak:6.1f} MiB  {c_req} requests over {c_conn} connection(s)"
      f"{f', {c_bad} not 200' if c_bad else ''}")
print(f"  ratio {full_ratio:.2f} (pairs {min(ratios):.2f}-{max(ratios):.2f}), targets 1.00 and 32 MiB: "
      f"{'met' if full_met else 'NOT MET'}")
print(f"no-change sync ({nc_iterations} syncs): {nc_ms:.1f} ms, {per_sync:g} request(s) per zone, "
      f"peak {nc_peak:.1f} MiB; targets 50 ms, 1 request, 64 MiB: {'met' if nc_met else 'NOT MET'}")
print(f"no-change sync as a host process ({runs} pairs, medians): ours {proc_ms:.1f} ms, peak {proc_peak_mib:.1f} MiB, "
      f"{proc_counts['ours'][0]} requests over {proc_counts['ours'][1]} connections; curl of versions.xml "
      f"{one_ms:.1f} ms, peak {one_peak:.1f} MiB, {proc_counts['curl'][0]} requests over "
      f"{proc_counts['curl'][1]} connections; ratio {proc_ratio:.2f}; target 50 ms: "
      f"{'met' if proc_met else 'NOT MET'}")
print(f"no-change sync over {big_components:,} components, in process: {big_ms:.1f} ms, peak {big_peak / mib:.1f} MiB; "
      f"target 50 ms: {'met' if big_met else 'NOT MET'}")

bench_table.add(full_work, f"{full_ours:.0f} ms",
                bench_table.mib(full_peak), f"curl, one connection: {full_curl:.0f} ms", bench_table.mib(full_curl_peak),
                full_ratio, ">= 1.00, <= 32 MiB", full_met)
bench_table.add(f"no-change sync {components:,} components, in process ({per_sync:g} request/zone)",
                f"{nc_ms:.1f} ms", bench_table.mib(nc_peak), bench_table.NONE, bench_table.NONE, None,
                "< 50 ms, 1 request, < 64 MiB", nc_met)
bench_table.add(f"no-change sync {components:,} components, host process ({proc_counts['ours'][0]} requests / "
                f"{proc_counts['ours'][1]} connections in {runs} runs)", f"{proc_ms:.1f} ms",
                bench_table.mib(proc_peak_mib),
                f"curl versions.xml: {one_ms:.1f} ms ({proc_counts['curl'][0]} requests / "
                f"{proc_counts['curl'][1]} connections)", bench_table.mib(one_peak), proc_ratio,
                "< 50 ms, 1 request, < 64 MiB", proc_met)
bench_table.add(f"no-change sync {big_components:,} components, in process", f"{big_ms:.1f} ms",
                bench_table.mib(big_peak / mib), bench_table.NONE, bench_table.NONE, None, "< 50 ms", big_met)
sys.exit(0 if full_met and nc_met and proc_met and big_met else 1)
PY
