#!/bin/bash
# Static-file throughput: QelHttpd beside nginx on one document root.
#
# Both servers serve the same 1 KB, 64 KB and 1 MB files on loopback; wrk
# loads each in turn, alternating, for several rounds, and the best round of
# each is kept so that a noisy round on a shared machine does not decide.
# Prints req/s and p99 latency per file and server, and Qel/nginx.
#
#   bench/static.sh [rounds] [seconds per run]
#
# Needs a Release build (make build); installs nginx-light and wrk when missing.
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
THREADS=4
CONNECTIONS=64
QEL_PORT=18480
NGINX_PORT=18481
FILES="1k.bin:1024 64k.bin:65536 1m.bin:1048576"

source "$(dirname "$0")/lib.sh"
cd "$SRC"
command -v wrk >/dev/null || bench_install wrk
[ -x /usr/sbin/nginx ] || bench_install nginx-light
[ -x "$BIN/QelHttpd" ] || make -s build

bench_work qel-bench

DOCS=$WORK/www
mkdir -p "$DOCS"
for f in $FILES; do
    head -c "${f#*:}" /dev/urandom > "$DOCS/${f%%:*}"
done

# Qel: an installation root with one site that writes no access log.
qel_start "$WORK/qel" "port = $QEL_PORT
root = /:$DOCS"

# nginx: the usual production settings for static files.
NG=$WORK/nginx
mkdir -p "$NG/logs"
cat > "$NG/nginx.conf" <<EOF
worker_processes auto;
pid $NG/nginx.pid;
error_log $NG/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    client_body_temp_path $NG/body;
    proxy_temp_path $NG/proxy;
    fastcgi_temp_path $NG/fastcgi;
    uwsgi_temp_path $NG/uwsgi;
    scgi_temp_path $NG/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $DOCS;
    }
}
EOF
/usr/sbin/nginx -p "$NG" -c "$NG/nginx.conf" -g 'daemon off;' &
BENCH_PIDS+=($!)

bench_ready "$QEL_PORT" /1k.bin "$WORK/qel/qels.out"
bench_ready "$NGINX_PORT" /1k.bin "$NG/logs/error.log"

PATHS=""
for f in $FILES; do
    name=${f%%:*}
    PATHS="$PATHS /$name"
    cmp -s <(curl -s "http://127.0.0.1:$QEL_PORT/$name") "$DOCS/$name" || { echo "Qel served $name wrong" >&2; exit 1; }
done

bench_rounds "qel:$QEL_PORT nginx:$NGINX_PORT" "$PATHS"
bench_table "$PATHS"
