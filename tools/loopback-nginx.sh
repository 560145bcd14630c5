# Sourced by scripts that serve a folder over HTTP on loopback:
#
#   . tools/loopback-nginx.sh
#   start_loopback_nginx ROOT WORK-DIR [PORT [ACCESS-LOG]]
#   trap stop_loopback_nginx EXIT           # or the caller's own cleanup
#
# nginx serves ROOT on PORT of 127.0.0.1 (a free one when PORT is empty or
# not given), with its configuration, pid, logs and temporary files in
# WORK-DIR, in the foreground of a background job, so nginx_pid is the server
# itself; nginx_port is set to the port. The access log goes to ACCESS-LOG
# ("off" for none; WORK-DIR/access.log by default; "FILE counted" writes one
# line per request with its connection's serial number, status and request
# line). One connection may carry any number of requests. start_loopback_nginx
# returns once the server answers, or 1 with nginx's reason on standard error
# when it exits instead (or hangs for minutes).

start_loopback_nginx() {
  local root=$1 dir=$2 access=${4:-$2/access.log} user_line=""
  mkdir -p "$dir/temp"
  nginx_port=${3:-}
  if [ -z "$nginx_port" ]; then
    nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  fi
  # As root, nginx would hand its worker to "nobody", who may not read ROOT.
  if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
  cat > "$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  sendfile on;
  log_format counted '\$connection \$status \$request';
  access_log $access;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $dir/temp/body; proxy_temp_path $dir/temp/proxy; fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi; scgi_temp_path $dir/temp/scgi;
  server { listen 127.0.0.1:$nginx_port; root $root; location / { } }
}
CONF
  local command=(/usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf")
  rm -f "$dir/nginx.pid"
  "${command[@]}" 2>"$dir/stderr" &
  nginx_pid=$!
  # No fixed few seconds: a loaded machine starts slowly. The wait ends when
  # nginx exits; only a start hung for minutes gives up.
  local started=$SECONDS status
  while :; do
    # The pid file comes once nginx listens; before it, an answer on the
    # port may be another program's.
    if [ "$(cat "$dir/nginx.pid" 2>/dev/null)" = "$nginx_pid" ] &&
      curl -s --noproxy "*" -o /dev/null "http://127.0.0.1:$nginx_port/"; then
      return 0
    fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then
      status=0
      wait "$nginx_pid" || status=$?
      nginx_pid=""
      echo "nginx did not start: \`${command[*]}\` exited with code $status; its standard error:" \
        "$(cat "$dir/stderr" 2>/dev/null)" >&2
      return 1
    fi
    if [ $((SECONDS - started)) -ge 240 ]; then
      stop_loopback_nginx
      echo "nginx did not start: \`${command[*]}\` was not ready after 240 s and was stopped; its standard" \
        "error: $(cat "$dir/stderr" 2>/dev/null)" >&2
      return 1
    fi
    sleep 0.1
  done
}

stop_loopback_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
