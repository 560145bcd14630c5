#!/usr/bin/env bash
# The update run through the loader over a zone of 1,000 components and
# 20,000 files served by nginx on loopback (bench_sync), beside curl fetching
# the same files over one connection (one curl process, every address in a
# --config file, keep-alive):
#   - a full sync into an empty repository; targets: at least 1.0 times curl
#     (ratio = curl time / our time), paired runs taking turns at going first,
#     median of the pair ratios, and a peak of at most 32 MiB; the sync may
#     use a second connection for the components' meta files and the files
#     ahead of its own transfers, and both sides' connection counts go into
#     the row;
#   - the same full sync through the example host as a whole process, as a
#     user runs it: its progress lines into a file, its log file, the report
#     and the zone's install script (which installs nothing) for every
#     component; targets: at least 1.3 times curl, a peak of at most 40 MiB;
#   - a second sync that finds nothing new; targets: one request per zone,
#     under 50 ms, peak memory under 64 MiB; measured in process (the
#     benchmark's median) and as a whole host process that syncs once beside
#     a curl process fetching versions.xml (interleaved pairs, medians),
#     and through the example host (target: at most 1.5 times curl's time);
#   - the same no-change sync in process over a zone of 10,000 components;
#     target: under 50 ms;
#   - the update of an installed revision through the example host: a
#     target installed from the zone (restored from a copy before each
#     round, untimed) moved to a revision 2 of every component in which
#     about 30% of the files changed, half of them by a small packed patch
#     (bench_sync --update), beside curl fetching the very addresses the
#     update asked for over one connection (target: at least 1.0 times
#     curl) and beside a fresh install of revision 2 by the host (target:
#     at most half its time); both sides' CPU, requests and connections,
#     the bytes written and the repository's size before and after;
#   - the full sync through the example host over the 10,000-component zone
#     beside curl fetching its files over one connection (target: at least
#     1.0 times curl).
# Beside each full sync's wall time stands its CPU time (user and system,
# every thread; curl's and the host's from /usr/bin/time, the in-process
# sync's from the process itself); the host's full sync must take at most
# 1.2 times curl's CPU.
# The full syncs run in rounds, the order of the sides rotating, each
# ratio taken within its round. Before each timed full sync, that side's
# last output is removed and the disk is left to finish with it (sync, one
# second). Single rounds vary widely on a busy machine: the medians of the
# default counts stay within a few percent.
# Requests and connections are counted from nginx's access log; peak memory
# comes from /usr/bin/time. The zone is built once in a temporary directory
# and removed at the end. Exits 1 when a target is missed.
# When BENCH_TABLE names a file, one line per measured work goes to it
# (bench/bench_table.py).
#
#   bench/sync.sh [BUILD_DIR] [ROUNDS] [COMPONENTS] [FILES]
#
# With SYNC_FULL_ONLY=1 only the full sync in process is measured, and its
# row is one of the scaling rows (bench/sync-scaling.sh): the ratio must
# hold at 1.0, the peak is shown as it grows.
set -euo pipefail
# The rows for run-all.sh's table (bench/bench_table.py).
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
build=${1:-build}
pairs=${2:-11}
components=${3:-1000}
files=${4:-20000}
prog="$build/bench/bench_sync"
[ -x "$prog" ] || { echo "no $prog: configure with -DVTUPD_BUILD_BENCH=ON and build" >&2; exit 1; }
host="$build/examples/vtupd-example-host"
[ -x "$host" ] || { echo "no $host: build the example host" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed (tools/setup.sh installs it)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (tools/setup.sh installs it)" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d)
nginx_pid=""
big_nginx_pid=""
upd_nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$big_nginx_pid" ] && kill "$big_nginx_pid" 2>/dev/null && wait "$big_nginx_pid" 2>/dev/null || true
  [ -n "$upd_nginx_pid" ] && kill "$upd_nginx_pid" 2>/dev/null && wait "$upd_nginx_pid" 2>/dev/null || true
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

upd_changed=""
if [ "${SYNC_FULL_ONLY:-}" != 1 ]; then
  # The update's zones side by side: r1 is the zone above, r2 the same with
  # a revision 2 of every component.
  echo "building its revision 2"
  mkdir -p "$work/upd"
  ln -s ../zone "$work/upd/r1"
  upd_changed=$("$prog" --make-zone="$work/upd/r2" --components="$components" --files="$files" --update)
  echo "$upd_changed"
fi

# shellcheck source=tools/loopback-nginx.sh
. "$(dirname "$0")/../tools/loopback-nginx.sh"
start_loopback_nginx "$work/big-zone" "$work/big-nginx" "" "$work/big-nginx/access.log counted"
big_nginx_pid=$nginx_pid
big_port=$nginx_port
upd_port=""
if [ -n "$upd_changed" ]; then
  start_loopback_nginx "$work/upd" "$work/upd-nginx" "" "$work/upd-nginx/access.log counted"
  upd_nginx_pid=$nginx_pid
  upd_port=$nginx_port
fi
start_loopback_nginx "$work/zone" "$work/nginx" "" "$work/nginx/access.log counted"
port=$nginx_port

# curl's list: every file of the zone, which is what the full sync fetches.
(cd "$work/zone" && find . -type f -printf '%P\n' | sort) | while IFS= read -r rel; do
  printf 'url = "http://127.0.0.1:%s/%s"\noutput = "%s/curl/%s"\n' "$port" "$rel" "$work" "$rel"
done >"$work/curl.conf"
printf 'globoff\nsilent\nshow-error\nfail\ncreate-dirs\n' >>"$work/curl.conf"
(cd "$work/big-zone" && find . -type f -printf '%P\n' | sort) | while IFS= read -r rel; do
  printf 'url = "http://127.0.0.1:%s/%s"\noutput = "%s/curl-big/%s"\n' "$big_port" "$rel" "$work" "$rel"
done >"$work/curl-big.conf"
printf 'globoff\nsilent\nshow-error\nfail\ncreate-dirs\n' >>"$work/curl-big.conf"

python3 - "$prog" "$port" "$work" "$pairs" "$components" "$files" "$big_port" "$big_components" "$host" \
  "$upd_port" "$upd_changed" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
import bench_table
from pairs import settle

prog, port, work, pairs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
components, files = int(sys.argv[5]), int(sys.argv[6])
big_port, big_components, host = sys.argv[7], int(sys.argv[8]), sys.argv[9]
# What bench_sync --update reports it changed: "revision 2 of N components: ..."
upd_port, upd_changed = sys.argv[10], sys.argv[11].split(": ", 1)[-1]
url = f"http://127.0.0.1:{port}"
access_log = os.path.join(work, "nginx", "access.log")
ours_args = [prog, f"--url={url}", f"--repo={work}/repo", f"--state={work}/state.txt", "--benchmark_format=json"]
# The example host as a user runs it; a second run finds nothing new.
host_repo, host_target, host_log, host_out = (os.path.join(work, n) for n in ("host-repo", "host-target", "host.log",
                                                                               "host-out.txt"))
host_args = [host, "--repo", host_repo, "--version", "12", "--product", "suite", "--group", "base",
             "--target", host_target, "--log", host_log, url]


def log_lines():
    with open(access_log) as f:
        return f.read().splitlines()


def timed(cmd, stdout=subprocess.PIPE, with_cpu=False):
    """Wall seconds, peak KiB (from /usr/bin/time) and stdout of one run
    (None when it goes to a file); with_cpu adds the CPU seconds (user and
    system) and the MiB it wrote (the file system's output blocks)."""
    peak_file = os.path.join(work, "peak.txt")
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%M %U %S %O", "-o", peak_file] + cmd, stdout=stdout, check=True)
    seconds = time.monotonic() - start
    with open(peak_file) as f:
        fields = f.read().split()[-4:]
    peak = int(fields[0])
    if with_cpu:
        return seconds, peak, float(fields[1]) + float(fields[2]), int(fields[3]) * 512 / 1048576.0, run.stdout
    return seconds, peak, run.stdout


def requests_since(before):
    lines = log_lines()[before:]
    return len(lines), len({line.split()[0] for line in lines}), sum(1 for l in lines if l.split()[1] != "200")


def run_ours_full():
    settle(os.path.join(work, "repo"))
    _, peak, out = timed(ours_args + ["--benchmark_filter=BM_FullSync"])
    bench = json.loads(out)["benchmarks"][0]
    if bench.get("error_occurred"):
        sys.exit(f"full sync failed: {bench.get('error_message')}")
    # The sync's own CPU, from the process (the removal before it is not
    # timed and not counted).
    return bench["real_time"] / 1000.0, peak, bench["cpu_ms"] / 1000.0


def run_curl(conf="curl.conf", output="curl"):
    settle(os.path.join(work, output))
    seconds, peak, cpu, _, _ = timed(["curl", "--config", os.path.join(work, conf)], with_cpu=True)
    return seconds, peak, cpu


def run_host(args, *outputs):
    """The example host as a whole process into a fresh repository and
    target; its standard output goes to a file."""
    settle(*outputs)
    with open(host_out, "w") as out:
        seconds, peak, cpu, _, _ = timed(args, stdout=out, with_cpu=True)
    return seconds, peak, cpu


def run_host_full():
    return run_host(host_args, host_repo, host_target, host_target + ".installed", host_log, host_out)


def cpu_text(seconds):
    return f"CPU {seconds:.1f} s"


full_only = os.environ.get("SYNC_FULL_ONLY") == "1"
sides = {"ours": run_ours_full, "curl": run_curl}
if not full_only:
    sides["host"] = run_host_full
times = {who: [] for who in sides}
peaks = {who: [] for who in sides}
cpus = {who: [] for who in sides}
ratios = {who: [] for who in sides if who != "curl"}
counts = {}
names = list(sides)
for i in range(pairs):
    got = {}
    for who in names[i % len(names):] + names[:i % len(names)]:
        before = len(log_lines())
        got[who] = sides[who]()
        counts[who] = requests_since(before)
        times[who].append(got[who][0])
        peaks[who].append(got[who][1])
        cpus[who].append(got[who][2])
    for who in ratios:
        ratios[who].append(got["curl"][0] / got[who][0])
    print(f"round {i + 1}: " + ", ".join(f"{who} {got[who][0] * 1000:.0f} ms" for who in names) + "; ratio " +
          ", ".join(f"{who} {ratios[who][-1]:.2f}" for who in ratios), flush=True)

mib = 1024.0
ours_t, curl_t, ours_peaks, curl_peaks = times["ours"], times["curl"], peaks["ours"], peaks["curl"]
full_cpu = {who: statistics.median(c) for who, c in cpus.items()}
full_ratio = statistics.median(ratios["ours"])
full_ours, full_curl = statistics.median(ours_t) * 1000, statistics.median(curl_t) * 1000
full_peak, full_curl_peak = max(ours_peaks) / mib, max(curl_peaks) / mib
full_met = full_ratio >= 1.0 and (full_only or full_peak <= 32)
o_req, o_conn, o_bad = counts["ours"]
c_req, c_conn, c_bad = counts["curl"]
full_work = (f"full sync {components:,} components / {files:,} files "
             f"(ours {o_conn} connection{'s' if o_conn != 1 else ''}, curl {c_conn})")
if full_only:
    print(f"full sync, {components} components, {files} files (median of {pairs} pairs): ours {full_ours:.0f} ms, "
          f"peak {full_peak:.1f} MiB, {o_req} requests over {o_conn} connection(s); curl {full_curl:.0f} ms, "
          f"peak {full_curl_peak:.1f} MiB, {c_req} requests over {c_conn} connection(s); ratio {full_ratio:.2f} "
          f"(pairs {min(ratios['ours']):.2f}-{max(ratios['ours']):.2f}), target 1.00: {'met' if full_met else 'NOT MET'}")
    bench_table.add(full_work, f"{full_ours:.0f} ms, {cpu_text(full_cpu['ours'])}", bench_table.mib(full_peak),
                    f"curl, one connection: {full_curl:.0f} ms, {cpu_text(full_cpu['curl'])}",
                    bench_table.mib(full_curl_peak), full_ratio, ">= 1.00 (holds)", full_met)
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
# The no-change sync as a host makes it: a process of the loader that syncs
# once, and the example host over the repository and target its last full
# sync left, each beside a curl process fetching versions.xml, in rounds
# whose order rotates; requests and connections of each side from the
# access log.
once_args = [prog, f"--url={url}", f"--repo={work}/repo", f"--state={work}/state.txt", "--no-change-once"]
curl_one_args = ["curl", "-sf", "-o", "/dev/null", f"{url}/versions.xml"]
proc_sides = {"ours": once_args, "host": host_args, "curl": curl_one_args}
proc = {who: [] for who in proc_sides}
proc_peak = {who: 0 for who in proc_sides}
proc_counts = {who: [0, 0] for who in proc_sides}
proc_ratios = {"ours": [], "host": []}
names = list(proc_sides)
for i in range(max(3 * pairs, 9)):
    got = {}
    for who in names[i % len(names):] + names[:i % len(names)]:
        before = len(log_lines())
        seconds, peak, out = timed(proc_sides[who])
        if who == "host" and b"no new updates" not in out:
            sys.exit("the example host found something new: " + out.decode(errors="replace"))
        req, conn, _ = requests_since(before)
        proc_counts[who][0] += req
        proc_counts[who][1] += conn
        proc[who].append(seconds)
        proc_peak[who] = max(proc_peak[who], peak)
        got[who] = seconds
    for who in proc_ratios:
        proc_ratios[who].append(got["curl"] / got[who])
runs = len(proc_ratios["ours"])
proc_ms, host_nc_ms = (statistics.median(proc[who]) * 1000 for who in ("ours", "host"))
one_ms = statistics.median(proc["curl"]) * 1000
proc_ratio, host_nc_ratio = (statistics.median(proc_ratios[who]) for who in ("ours", "host"))
one_peak = proc_peak["curl"] / mib
proc_peak_mib, host_nc_peak = proc_peak["ours"] / mib, proc_peak["host"] / mib
nc_met = per_sync <= 1.0 and nc_ms < 50 and nc_peak < 64
proc_met = proc_ms < 50 and proc_peak_mib < 64 and proc_counts["ours"][0] <= runs
# At most 1.5 times curl's time: a ratio of at least 1 / 1.5.
host_nc_met = host_nc_ratio >= 1 / 1.5 and host_nc_peak < 64 and proc_counts["host"][0] <= runs

# The full sync through the example host, from the rounds above.
host_ratio = statistics.median(ratios["host"])
host_ms = statistics.median(times["host"]) * 1000
host_peak = max(peaks["host"]) / mib
host_cpu_ratio = full_cpu["host"] / full_cpu["curl"]
host_met = host_ratio >= 1.3 and host_peak <= 40 and host_cpu_ratio <= 1.2
h_req, h_conn, h_bad = counts["host"]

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
print(f"full sync (median of {pairs} rounds):")
print(f"  ours  {full_ours:8.0f} ms  peak {full_peak:6.1f} MiB  {o_req} requests over {o_conn} connection(s)"
      f"{f', {o_bad} not 200' if o_bad else ''}")
print(f"  curl  {full_curl:8.0f} ms  peak {full_curl_peak:6.1f} MiB  {c_req} requests over {c_conn} connection(s)"
      f"{f', {c_bad} not 200' if c_bad else ''}")
print(f"  ratio {full_ratio:.2f} (pairs {min(ratios['ours']):.2f}-{max(ratios['ours']):.2f}), targets 1.00 and 32 MiB: "
      f"{'met' if full_met else 'NOT MET'}")
print(f"  host  {host_ms:8.0f} ms  peak {host_peak:6.1f} MiB  {h_req} requests over {h_conn} connection(s)"
      f"{f', {h_bad} not 200' if h_bad else ''}; ratio {host_ratio:.2f} "
      f"(rounds {min(ratios['host']):.2f}-{max(ratios['host']):.2f}), targets 1.30 and 40 MiB: "
      f"{'met' if host_met else 'NOT MET'}")
print(f"  CPU (user + system, medians): ours {full_cpu['ours']:.2f} s, host {full_cpu['host']:.2f} s, "
      f"curl {full_cpu['curl']:.2f} s; host over curl {host_cpu_ratio:.2f}, target at most 1.20")
print(f"no-change sync ({nc_iterations} syncs): {nc_ms:.1f} ms, {per_sync:g} request(s) per zone, "
      f"peak {nc_peak:.1f} MiB; targets 50 ms, 1 request, 64 MiB: {'met' if nc_met else 'NOT MET'}")
print(f"no-change sync as a loader process ({runs} rounds, medians): ours {proc_ms:.1f} ms, peak {proc_peak_mib:.1f} MiB, "
      f"{proc_counts['ours'][0]} requests over {proc_counts['ours'][1]} connections; curl of versions.xml "
      f"{one_ms:.1f} ms, peak {one_peak:.1f} MiB, {proc_counts['curl'][0]} requests over "
      f"{proc_counts['curl'][1]} connections; ratio {proc_ratio:.2f}; target 50 ms: "
      f"{'met' if proc_met else 'NOT MET'}")
print(f"no-change sync through the example host ({runs} rounds, medians): {host_nc_ms:.1f} ms, "
      f"peak {host_nc_peak:.1f} MiB, {proc_counts['host'][0]} requests over {proc_counts['host'][1]} connections; "
      f"ratio {host_nc_ratio:.2f} (curl's time over the host's); target at most 1.5 times curl: "
      f"{'met' if host_nc_met else 'NOT MET'}")
print(f"no-change sync over {big_components:,} components, in process: {big_ms:.1f} ms, peak {big_peak / mib:.1f} MiB; "
      f"target 50 ms: {'met' if big_met else 'NOT MET'}")

curl_full_text = f"curl, one connection: {full_curl:.0f} ms, {cpu_text(full_cpu['curl'])}"
bench_table.add(full_work, f"{full_ours:.0f} ms, {cpu_text(full_cpu['ours'])}",
                bench_table.mib(full_peak), curl_full_text, bench_table.mib(full_curl_peak),
                full_ratio, ">= 1.00, <= 32 MiB", full_met)
bench_table.add(f"full sync {components:,} components / {files:,} files, example host process with its progress "
                f"and log (ours {h_conn} connection{'s' if h_conn != 1 else ''}, curl {c_conn})",
                f"{host_ms:.0f} ms, {cpu_text(full_cpu['host'])} ({host_cpu_ratio:.2f}x curl's)",
                bench_table.mib(host_peak), curl_full_text,
                bench_table.mib(full_curl_peak), host_ratio, ">= 1.30, <= 40 MiB, CPU <= 1.2x curl's", host_met)
bench_table.add(f"no-change sync {components:,} components, in process ({per_sync:g} request/zone)",
                f"{nc_ms:.1f} ms", bench_table.mib(nc_peak), bench_table.NONE, bench_table.NONE, None,
                "< 50 ms, 1 request, < 64 MiB", nc_met)
bench_table.add(f"no-change sync {components:,} components, loader process ({proc_counts['ours'][0]} requests / "
                f"{proc_counts['ours'][1]} connections in {runs} runs)", f"{proc_ms:.1f} ms",
                bench_table.mib(proc_peak_mib),
                f"curl versions.xml: {one_ms:.1f} ms ({proc_counts['curl'][0]} requests / "
                f"{proc_counts['curl'][1]} connections)", bench_table.mib(one_peak), proc_ratio,
                "< 50 ms, 1 request, < 64 MiB", proc_met)
bench_table.add(f"no-change sync {components:,} components, example host process ({proc_counts['host'][0]} requests / "
                f"{proc_counts['host'][1]} connections in {runs} runs)", f"{host_nc_ms:.1f} ms",
                bench_table.mib(host_nc_peak),
                f"curl versions.xml: {one_ms:.1f} ms ({proc_counts['curl'][0]} requests / "
                f"{proc_counts['curl'][1]} connections)", bench_table.mib(one_peak), host_nc_ratio,
                ">= 0.67 (at most 1.5x curl), 1 request, < 64 MiB", host_nc_met)
bench_table.add(f"no-change sync {big_components:,} components, in process", f"{big_ms:.1f} ms",
                bench_table.mib(big_peak / mib), bench_table.NONE, bench_table.NONE, None, "< 50 ms", big_met)

# The update of an installed revision: the example host moves a target
# that it installed from the zone's revision 1 (restored from a copy before
# each round, untimed) to revision 2, where about 30% of the files changed,
# half of them by a patch; beside curl fetching over one connection the very
# addresses the update asked for (taken from the access log of a first
# update), and beside a fresh install of the same zone by the host. Both
# sides' CPU, requests and connections, the bytes written and the
# repository's size before and after.
upd_url = f"http://127.0.0.1:{upd_port}"
upd_log = os.path.join(work, "upd-nginx", "access.log")
snap, run_dir = os.path.join(work, "upd-snap"), os.path.join(work, "upd-run")
fresh_repo, fresh_target = os.path.join(work, "fresh-repo"), os.path.join(work, "fresh-target")


def upd_args(root, zone):
    return [host, "--repo", os.path.join(root, "repo"), "--version", "12", "--product", "suite", "--group", "base",
            "--target", os.path.join(root, "target"), "--log", os.path.join(root, "host.log"), f"{upd_url}/{zone}"]


def upd_lines():
    with open(upd_log) as f:
        return f.read().splitlines()


def disk_bytes(path):
    return int(subprocess.run(["du", "-s", "--block-size=1", path], stdout=subprocess.PIPE, check=True,
                              text=True).stdout.split()[0])


def run_update():
    shutil.rmtree(run_dir, ignore_errors=True)
    subprocess.run(["cp", "-a", snap, run_dir], check=True)
    settle(host_out)
    with open(host_out, "w") as out:
        seconds, peak, cpu, written, _ = timed(upd_args(run_dir, "r2"), stdout=out, with_cpu=True)
    return seconds, peak, cpu, written


def run_fresh():
    settle(fresh_repo, fresh_target, fresh_target + ".installed", host_out)
    with open(host_out, "w") as out:
        seconds, peak, cpu, written, _ = timed(
            [host, "--repo", fresh_repo, "--version", "12", "--product", "suite", "--group", "base", "--target",
             fresh_target, f"{upd_url}/r2"], stdout=out, with_cpu=True)
    return seconds, peak, cpu, written


def run_curl_update():
    settle(os.path.join(work, "curl-upd"))
    seconds, peak, cpu, written, _ = timed(["curl", "--config", os.path.join(work, "curl-upd.conf")], with_cpu=True)
    return seconds, peak, cpu, written


with open(host_out, "w") as out:
    timed(upd_args(snap, "r1"), stdout=out)
repo_before = disk_bytes(os.path.join(snap, "repo"))
before = len(upd_lines())
run_update()
asked = []
for line in upd_lines()[before:]:
    path = line.split()[3]
    if path not in asked:
        asked.append(path)
repo_after = disk_bytes(os.path.join(run_dir, "repo"))
with open(os.path.join(work, "curl-upd.conf"), "w") as conf:
    for path in asked:
        conf.write(f'url = "{upd_url}{path}"\noutput = "{work}/curl-upd{path}"\n')
    conf.write("globoff\nsilent\nshow-error\nfail\ncreate-dirs\n")

upd_rounds = max(3, pairs // 2)
upd_sides = {"update": run_update, "fresh": run_fresh, "curl": run_curl_update}
upd = {who: [] for who in upd_sides}
upd_counts = {}
upd_ratio, upd_half = [], []
names = list(upd_sides)
for i in range(upd_rounds):
    got = {}
    for who in names[i % len(names):] + names[:i % len(names)]:
        before = len(upd_lines())
        got[who] = upd_sides[who]()
        lines = upd_lines()[before:]
        upd_counts[who] = (len(lines), len({l.split()[0] for l in lines}))
        upd[who].append(got[who])
    upd_ratio.append(got["curl"][0] / got["update"][0])
    upd_half.append(got["fresh"][0] / got["update"][0])
    print(f"update round {i + 1}: " + ", ".join(f"{who} {got[who][0] * 1000:.0f} ms" for who in names) +
          f"; curl/update {upd_ratio[-1]:.2f}, fresh/update {upd_half[-1]:.2f}", flush=True)


def med(who, k):
    return statistics.median(r[k] for r in upd[who])


u_ms, f_ms, uc_ms = (med(who, 0) * 1000 for who in ("update", "fresh", "curl"))
u_cpu, f_cpu, uc_cpu = (med(who, 2) for who in ("update", "fresh", "curl"))
u_mib, f_mib, uc_mib = (med(who, 3) for who in ("update", "fresh", "curl"))
u_peak, f_peak, uc_peak = (max(r[1] for r in upd[who]) / mib for who in ("update", "fresh", "curl"))
upd_r, half_r = statistics.median(upd_ratio), statistics.median(upd_half)
upd_met = upd_r >= 1.0
half_met = half_r >= 2.0
u_req, u_conn = upd_counts["update"]
uc_req, uc_conn = upd_counts["curl"]
print(f"update of revision 1 to revision 2 through the example host ({upd_rounds} rounds, medians): "
      f"{u_ms:.0f} ms, {cpu_text(u_cpu)}, {u_mib:.0f} MiB written, {u_req} requests over {u_conn} connection(s); "
      f"curl of the same {len(asked)} addresses {uc_ms:.0f} ms, {cpu_text(uc_cpu)}, {uc_mib:.0f} MiB written, "
      f"{uc_req} requests over {uc_conn} connection(s); ratio {upd_r:.2f} (rounds {min(upd_ratio):.2f}-"
      f"{max(upd_ratio):.2f}), target 1.00: {'met' if upd_met else 'NOT MET'}")
print(f"  fresh install of the same zone {f_ms:.0f} ms, {cpu_text(f_cpu)}, {f_mib:.0f} MiB written; fresh over update "
      f"{half_r:.2f}, target 2.00 (at most half the time): {'met' if half_met else 'NOT MET'}")
print(f"  repository {repo_before / 1e6:.0f} MB before, {repo_after / 1e6:.0f} MB after the update")
upd_work = (f"update of an installed revision 1 to revision 2 ({upd_changed}), example host process "
            f"(ours {u_req} requests / {u_conn} connection{'s' if u_conn != 1 else ''}, curl {uc_req} / {uc_conn})")
bench_table.add(upd_work, f"{u_ms:.0f} ms, {cpu_text(u_cpu)}, {u_mib:.0f} MiB written; repository "
                f"{repo_before / 1e6:.0f} MB to {repo_after / 1e6:.0f} MB", bench_table.mib(u_peak),
                f"curl, one connection, the same {len(asked)} addresses: {uc_ms:.0f} ms, {cpu_text(uc_cpu)}, "
                f"{uc_mib:.0f} MiB written", bench_table.mib(uc_peak), upd_r, ">= 1.00", upd_met)
bench_table.add("the same update beside a fresh install of revision 2 by the example host", f"{u_ms:.0f} ms",
                bench_table.mib(u_peak), f"fresh install: {f_ms:.0f} ms, {cpu_text(f_cpu)}, {f_mib:.0f} MiB written",
                bench_table.mib(f_peak), half_r, ">= 2.00 (at most half the time)", half_met)

# The full sync through the example host over the zone of 10,000
# components (one file each), beside curl fetching its files over one
# connection.
big_host_root = os.path.join(work, "big-host")
big_host_args = [host, "--repo", os.path.join(big_host_root, "repo"), "--version", "12", "--product", "suite",
                 "--group", "base", "--target", os.path.join(big_host_root, "target"), "--log",
                 os.path.join(big_host_root, "host.log"), f"http://127.0.0.1:{big_port}"]
big_rounds = max(3, pairs // 3)
big_sides = {"host": lambda: run_host(big_host_args, big_host_root),
             "curl": lambda: run_curl("curl-big.conf", "curl-big")}
big = {who: [] for who in big_sides}
big_ratios = []
names = list(big_sides)
for i in range(big_rounds):
    got = {}
    for who in names[i % len(names):] + names[:i % len(names)]:
        os.makedirs(big_host_root, exist_ok=True) if who == "host" else None
        got[who] = big_sides[who]()
        big[who].append(got[who])
    big_ratios.append(got["curl"][0] / got["host"][0])
    print(f"10,000-component round {i + 1}: host {got['host'][0] * 1000:.0f} ms, curl {got['curl'][0] * 1000:.0f} ms; "
          f"ratio {big_ratios[-1]:.2f}", flush=True)
bh_ms, bc_ms = (statistics.median(r[0] for r in big[who]) * 1000 for who in ("host", "curl"))
bh_cpu, bc_cpu = (statistics.median(r[2] for r in big[who]) for who in ("host", "curl"))
bh_peak, bc_peak = (max(r[1] for r in big[who]) / mib for who in ("host", "curl"))
big_host_r = statistics.median(big_ratios)
big_host_met = big_host_r >= 1.0
print(f"full sync of {big_components:,} components through the example host ({big_rounds} rounds, medians): "
      f"{bh_ms:.0f} ms, {cpu_text(bh_cpu)}, peak {bh_peak:.1f} MiB; curl {bc_ms:.0f} ms, {cpu_text(bc_cpu)}; ratio "
      f"{big_host_r:.2f}, target 1.00: {'met' if big_host_met else 'NOT MET'}")
bench_table.add(f"full sync {big_components:,} components / {big_components:,} files, example host process",
                f"{bh_ms:.0f} ms, {cpu_text(bh_cpu)}", bench_table.mib(bh_peak),
                f"curl, one connection: {bc_ms:.0f} ms, {cpu_text(bc_cpu)}", bench_table.mib(bc_peak), big_host_r,
                ">= 1.00", big_host_met)

sys.exit(0 if full_met and host_met and nc_met and proc_met and host_nc_met and big_met and upd_met and half_met
         and big_host_met else 1)
PY
