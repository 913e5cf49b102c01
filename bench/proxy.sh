#!/bin/bash
# Reverse-proxy throughput: QelHttpd beside nginx, both proxying to the same
# small upstream (an nginx serving a 1 KB file).
#
# Like Qel, the nginx proxy opens a new upstream connection per request (no
# upstream keep-alive). wrk loads each proxy in turn, alternating, for
# several rounds; the best round of each is kept so that a noisy round on a
# shared machine does not decide. Prints req/s and p99 latency, and
# Qel/nginx.
#
#   bench/proxy.sh [rounds] [seconds per run]
#
# Needs a Release build (make build); installs nginx-light and wrk when missing.
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
THREADS=4
CONNECTIONS=64
UPSTREAM_PORT=18490
QEL_PORT=18491
NGINX_PORT=18492

cd "$(dirname "$0")/.."
SRC=$PWD
BIN=$SRC/build/bin
. bench/common.sh
need_tools
[ -x "$BIN/QelHttpd" ] || make -s build

WORK=$(mktemp -d /tmp/qel-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as another user when started by root
QELS_PID=""
PIDS=""
cleanup() {
    [ -n "$QELS_PID" ] && kill "$QELS_PID" 2>/dev/null || true
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

DOCS=$WORK/www
mkdir -p "$DOCS"
head -c 1024 /dev/urandom > "$DOCS/1k.bin"

start_nginx upstream "server { listen 127.0.0.1:$UPSTREAM_PORT backlog=4096; root $DOCS; }"
# proxy_http_version 1.0 and no upstream keepalive: a connection per request.
start_nginx proxy "server { listen 127.0.0.1:$NGINX_PORT; location / { proxy_pass http://127.0.0.1:$UPSTREAM_PORT; } }"

# Qel: one site that proxies everything and writes no access log.
QEL=$WORK/qel
mkdir -p "$QEL/siteconf" "$QEL/logs"
cp "$BIN/QelHttpd" "$BIN/QelLogd" "$BIN/qels" "$BIN/libqelepoll.so" "$QEL/"
printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$QEL/qel.conf"
printf 'port = %d\nroot = /:%s\nnolog = true\nproxy = / http://127.0.0.1:%d/\n' \
    "$QEL_PORT" "$DOCS" "$UPSTREAM_PORT" > "$QEL/siteconf/bench"
(cd "$QEL" && exec ./qels "$QEL" < /dev/null > "$WORK/qels.out" 2>&1) &
QELS_PID=$!

LOGS="$WORK/qels.out $WORK/upstream/logs/error.log $WORK/proxy/logs/error.log"
for port in $UPSTREAM_PORT $QEL_PORT $NGINX_PORT; do ready "$port" /1k.bin; done
for port in $QEL_PORT $NGINX_PORT; do
    cmp -s <(curl -s "http://127.0.0.1:$port/1k.bin") "$DOCS/1k.bin" || { echo "port $port proxied 1k.bin wrong" >&2; exit 1; }
done

best_qel=0; best_qel_p99=0; best_nginx=0; best_nginx_p99=0
for round in $(seq 1 "$ROUNDS"); do
    # Alternate which proxy goes first so neither always runs warm.
    if (( round % 2 )); then order="qel nginx"; else order="nginx qel"; fi
    for server in $order; do
        port=$QEL_PORT; [ $server = nginx ] && port=$NGINX_PORT
        read -r rps p99 < <(measure "$port" 1k.bin)
        echo "round $round $server: $rps req/s, p99 $p99 ms" >&2
        if [ $server = qel ] && (( $(bc <<<"$rps > $best_qel") )); then best_qel=$rps; best_qel_p99=$p99; fi
        if [ $server = nginx ] && (( $(bc <<<"$rps > $best_nginx") )); then best_nginx=$rps; best_nginx_p99=$p99; fi
    done
done

printf '\n%14s %10s %14s %10s %10s\n' "Qel req/s" "p99 ms" "nginx req/s" "p99 ms" "Qel/nginx"
printf '%14.0f %10s %14.0f %10s %10.2f\n' "$best_qel" "$best_qel_p99" "$best_nginx" "$best_nginx_p99" \
    "$(bc -l <<<"$best_qel / $best_nginx")"
echo "(1 KB through each proxy, wrk -t$THREADS -c$CONNECTIONS, ${DURATION}s per run, best of $ROUNDS rounds, $(nproc) cores)"
