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
cp examples/hello.lua "$work/hello.lua"
build/tools/vtupd-sign sign-script --key "$key" "$work/hello.lua"

echo "== vtupdater -c exec -s $work/hello.lua -f install --progress-to-console target=$work/target"
set +e
build/vtupdater -c exec -s "$work/hello.lua" -f install -d "$work/data" -O "$work/out.txt" -v debug_short \
  --progress-to-console "target=$work/target"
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
zone="$PWD/$work/zone"
nginx_dir="$PWD/$work/nginx"
mkdir -p "$zone" "$nginx_dir/temp"
build/tools/vtupd-make-zone --key "$key" --script examples/install.lua --revision 1 "$zone"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=""
# As root, nginx would hand its worker to "nobody", who cannot read the build tree.
if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
cat > "$nginx_dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log $nginx_dir/access.log;
  client_body_temp_path $nginx_dir/temp/body;
  proxy_temp_path $nginx_dir/temp/proxy;
  fastcgi_temp_path $nginx_dir/temp/fastcgi;
  uwsgi_temp_path $nginx_dir/temp/uwsgi;
  scgi_temp_path $nginx_dir/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $zone;
    location / { }
  }
}
CONF
/usr/sbin/nginx -p "$nginx_dir" -e "$nginx_dir/error.log" -c "$nginx_dir/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/versions.xml" && break
  sleep 0.1
done

host_code=0
host() {
  echo "== vtupd-example-host --repo $work/repo --version 12 --product suite --group base" \
       "--target $work/installed http://127.0.0.1:$port"
  set +e
  # No proxy between the host and the loopback zone.
  env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
    build/examples/vtupd-example-host --repo "$work/repo" --version 12 --product suite --group base \
    --target "$work/installed" --log "$work/host.log" "http://127.0.0.1:$port"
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
build/tools/vtupd-make-zone --key "$key" --script examples/install.lua --revision 2 "$zone"
host
echo "== engine and script log: $work/host.log"
tree_of
[ "$code" = 0 ] || exit "$code"
exit "$host_code"
