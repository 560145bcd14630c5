# Sourced by scripts that need a web server on loopback (bench/http.sh,
# tools/soak.sh):
#
#   start_loopback_nginx ROOT WORK PORT [ACCESS_LOG]
#
# starts nginx as a background job serving ROOT on 127.0.0.1:PORT, with its
# configuration, logs and temporary files in WORK and the access log at
# ACCESS_LOG ("off" by default); sets nginx_pid (the caller stops it) and
# returns once the port answers, or 1 with nginx's error log.
start_loopback_nginx() {
  local root=$1 w=$2 port=$3 access=${4:-off}
  local user_line=""
  mkdir -p "$w/temp"
  # Running as root, nginx would hand its workers to "nobody", who cannot
  # read the caller's folders.
  [ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
  cat >"$w/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $w/nginx.pid;
error_log $w/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  sendfile on;
  access_log $access;
  client_body_temp_path $w/temp/body; proxy_temp_path $w/temp/proxy; fastcgi_temp_path $w/temp/fastcgi;
  uwsgi_temp_path $w/temp/uwsgi; scgi_temp_path $w/temp/scgi;
  server { listen 127.0.0.1:$port; root $root; location / { } }
}
EOF
  /usr/sbin/nginx -p "$w" -e "$w/error.log" -c "$w/nginx.conf" &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$w/error.log" >&2
  return 1
}
