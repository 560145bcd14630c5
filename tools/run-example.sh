#!/usr/bin/env bash
# The program's main job on a fresh machine. Installs what is missing and
# builds the updater, the signing tool, the sample-zone tool and the example
# host. Then:
# 1. signs a copy of examples/hello.lua with the development key, runs it
#    with "exec" and shows its out file, its log and its exit code;
# 2. writes the sample zone (revision 1 of the component "hello", signed with
#    the development key), serves it with nginx on a free loopback port, and
#    runs the example host: a fresh install, then a second run that finds no
#    new updates, then the zone switched to revision 2 and the update through
#    a patch; the installed tree is shown after each install.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target vtupdater vtupd-sign vtupd-make-zone vtupd-example-host

work=build/example
key=tests/keys/dev-private.key
rm -rf "$work"
mkdir -p "$work"

# Each command is shown as it is run, with every option it gets.
show() {
  printf '=='
  printf ' %q' "$@"
  printf '\n'
}

cp examples/hello.lua "$work/hello.lua"
show build/tools/vtupd-sign sign-script --key "$key" "$work/hello.lua"
build/tools/vtupd-sign sign-script --key "$key" "$work/hello.lua"

exec_cmd=(build/vtupdater -c exec -s "$work/hello.lua" -f install -d "$work/data" -O "$work/out.txt" -v debug_short
          --progress-to-console "target=$work/target")
show "${exec_cmd[@]}"
set +e
"${exec_cmd[@]}"
code=$?
set -e
echo "== out file $work/out.txt"
cat "$work/out.txt"
echo "== log $work/data/log/vtupdater.log"
cat "$work/data/log/vtupdater.log"; echo
echo "== installed files"
find "$work/target" | sort
echo "== exit code: $code"

# The sample zone over nginx, on loopback only; stopped when this script ends.
. tools/loopback-nginx.sh
zone="$PWD/$work/zone"
mkdir -p "$zone"
show build/tools/vtupd-make-zone --key "$key" --script examples/install.lua --revision 1 "$zone"
build/tools/vtupd-make-zone --key "$key" --script examples/install.lua --revision 1 "$zone"
trap stop_loopback_nginx EXIT
start_loopback_nginx "$zone" "$PWD/$work/nginx"
port=$nginx_port

host_code=0
host() {
  local cmd=(build/examples/vtupd-example-host --repo "$work/repo" --version 12 --product suite --group base
             --target "$work/installed" --log "$work/host.log" "http://127.0.0.1:$port")
  # No proxy between the host and the loopback zone.
  local no_proxy=(env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY)
  show "${no_proxy[@]}" "${cmd[@]}"
  set +e
  "${no_proxy[@]}" "${cmd[@]}"
  local rc=$?
  set -e
  echo "== exit code: $rc"
  [ "$rc" = 0 ] || host_code=$rc
}
tree_of() {
  echo "== installed tree $work/installed"
  (cd "$work/installed" && find . -type f | sort | while read -r f; do
     printf '%s  (%s bytes)\n' "${f#./}" "$(stat -c %s "$f")"
   done)
}

echo "== fresh install from the sample zone (revision 1)"
host
tree_of
echo "== the same zone again"
host
echo "== the zone switched to revision 2 (the program patched, notes moved, news added)"
show build/tools/vtupd-make-zone --key "$key" --script examples/install.lua --revision 2 "$zone"
build/tools/vtupd-make-zone --key "$key" --script examples/install.lua --revision 2 "$zone"
host
echo "== engine and script log: $work/host.log"
tree_of
[ "$code" = 0 ] || exit "$code"
exit "$host_code"
