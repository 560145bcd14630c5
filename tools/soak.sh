#!/usr/bin/env bash
# The soak test (not part of CI): for MINUTES, repeated syncs of a changing
# zone through the loader, over a zone list that names the fault server
# (tests/support/fault-server.py) twice and then nginx, all on loopback and
# serving the same folder. The fault server drops, stalls or corrupts a
# share of its transfers, so the zone loop and the hash checks carry every
# sync through. The driver (tools/soak-driver.cpp) checks
# the repository after every sync and prints the counts; the exit code is
# non-zero on any broken state.
#
#   bash tools/soak.sh [MINUTES]        (default 10)
#   SOAK_SHARE=0.2 SOAK_SEED=7 BUILD_DIR=build-soak bash tools/soak.sh 30
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
share=${SOAK_SHARE:-0.15}
# Most faults on zone documents end a zone's attempt at its first request;
# fewer there let more syncs reach the files.
xml_share=${SOAK_XML_SHARE:-0.03}
build=${BUILD_DIR:-build-soak}

# An existing build folder keeps its configuration.
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVTUPD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${SOAK_JOBS:-3}" --target vtupd-soak-driver >/dev/null
driver=$build/tools/vtupd-soak-driver

work=$(mktemp -d "${TMPDIR:-/tmp}/vtupd-soak.XXXXXX")
fault_pid=
nginx_pid=
stop_servers() {
  [ -n "$fault_pid" ] && kill "$fault_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${SOAK_KEEP:-}" ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$work/zone"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_port=$(free_port)
# shellcheck source=tools/loopback-nginx.sh
. tools/loopback-nginx.sh
start_loopback_nginx "$work/zone" "$work/nginx" "$nginx_port" off

# The fault server: every path draws from the same random rule. It ends
# when its standard input closes, so it reads a pipe held open here.
cat >"$work/fault-rules.json" <<EOF
{"*": {"kind": "random", "share": $share, "shares": {".xml": $xml_share}, "seed": ${SOAK_SEED:-14}, "faults": [
  {"kind": "drop"}, {"kind": "stall", "seconds": 2}, {"kind": "corrupt"}]}}
EOF
mkfifo "$work/fault-stdin"
exec 4<>"$work/fault-stdin"
fault_command=(python3 tests/support/fault-server.py --root "$work/zone" --rules "$work/fault-rules.json"
  --log "$work/fault-requests.log")
"${fault_command[@]}" <&4 >"$work/fault-port" 2>"$work/fault-stderr" &
fault_pid=$!
# Ready once it has printed its port. A loaded machine starts Python slowly:
# the wait ends when the server exits, and only a start hung for minutes
# gives up.
started=$SECONDS
until [ "$(wc -l <"$work/fault-port")" -ge 1 ]; do
  if ! kill -0 "$fault_pid" 2>/dev/null; then
    status=0
    wait "$fault_pid" || status=$?
    fault_pid=
    echo "the fault server did not start: \`${fault_command[*]}\` exited with code $status; its standard error:" \
      "$(cat "$work/fault-stderr")" >&2
    exit 1
  fi
  if [ $((SECONDS - started)) -ge 240 ]; then
    echo "the fault server did not start: \`${fault_command[*]}\` was not ready after 240 s; its standard error:" \
      "$(cat "$work/fault-stderr")" >&2
    exit 1
  fi
  sleep 0.1
done
fault_port=$(head -n 1 "$work/fault-port")
[ "$fault_port" -gt 0 ] 2>/dev/null || { echo "the fault server printed no port: $fault_port" >&2; exit 1; }

echo "soak: $minutes minutes, fault share $share ($xml_share for zone documents);" \
  "zones: the fault server :$fault_port twice, then nginx :$nginx_port"
"$driver" "$work/zone" "$work/repo" "$work/fault-requests.log" "$minutes" \
  "http://127.0.0.1:$fault_port" "http://127.0.0.1:$fault_port" "http://127.0.0.1:$nginx_port"
