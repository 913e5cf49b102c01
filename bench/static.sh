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

cd "$(dirname "$0")/.."
SRC=$PWD
BIN=$SRC/build/bin

. bench/common.sh
need_tools
[ -x "$BIN/QelHttpd" ] || make -s build

WORK=$(mktemp -d /tmp/qel-bench.XXXXXX)
# nginx workers run as another user when started by root.
chmod 755 "$WORK"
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
for f in $FILES; do
    head -c "${f#*:}" /dev/urandom > "$DOCS/${f%%:*}"
done

# Qel: an installation root with one site that writes no access log.
QEL=$WORK/qel
mkdir -p "$QEL/siteconf" "$QEL/logs"
cp "$BIN/QelHttpd" "$BIN/QelLogd" "$BIN/qels" "$BIN/libqelepoll.so" "$QEL/"
printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$QEL/qel.conf"
printf 'port = %d\nroot = /:%s\nnolog = true\n' "$QEL_PORT" "$DOCS" > "$QEL/siteconf/bench"
(cd "$QEL" && exec ./qels "$QEL" < /dev/null > "$WORK/qels.out" 2>&1) &
QELS_PID=$!

# nginx: the usual production settings for static files.
NG=$WORK/nginx
start_nginx nginx "tcp_nopush on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    server { listen 127.0.0.1:$NGINX_PORT; root $DOCS; }"

LOGS="$WORK/qels.out $NG/logs/error.log"
ready "$QEL_PORT" /1k.bin
ready "$NGINX_PORT" /1k.bin

for f in $FILES; do
    name=${f%%:*}
    cmp -s <(curl -s "http://127.0.0.1:$QEL_PORT/$name") "$DOCS/$name" || { echo "Qel served $name wrong" >&2; exit 1; }
done

declare -A best_rps best_p99
for round in $(seq 1 "$ROUNDS"); do
    for f in $FILES; do
        name=${f%%:*}
        # Alternate which server goes first so neither always runs warm.
        if (( round % 2 )); then order="qel nginx"; else order="nginx qel"; fi
        for server in $order; do
            port=$QEL_PORT; [ $server = nginx ] && port=$NGINX_PORT
            read -r rps p99 < <(measure "$port" "$name")
            echo "round $round $server $name: $rps req/s, p99 $p99 ms" >&2
            key=$server:$name
            if [ -z "${best_rps[$key]:-}" ] || (( $(bc <<<"$rps > ${best_rps[$key]}") )); then
                best_rps[$key]=$rps
                best_p99[$key]=$p99
            fi
        done
    done
done

printf '\n%-8s %14s %10s %14s %10s %10s\n' file "Qel req/s" "p99 ms" "nginx req/s" "p99 ms" "Qel/nginx"
for f in $FILES; do
    name=${f%%:*}
    q=${best_rps[qel:$name]}
    n=${best_rps[nginx:$name]}
    printf '%-8s %14.0f %10s %14.0f %10s %10.2f\n' "$name" "$q" "${best_p99[qel:$name]}" \
        "$n" "${best_p99[nginx:$name]}" "$(bc -l <<<"$q / $n")"
done
echo "(wrk -t$THREADS -c$CONNECTIONS, ${DURATION}s per run, best of $ROUNDS rounds, $(nproc) cores)"
