#!/bin/bash
# Reverse-proxy throughput: QelHttpd beside nginx and lighttpd, each
# proxying to the same small upstream (an nginx serving a 1 KB file), in a
# private network namespace (loopback only).
#
# Like Qel, both peers open a new upstream connection per request (their
# defaults: no upstream keep-alive). Two passes:
#   loopback: wrk loads the proxies one after the other, in an order that
#     rotates every round; the median round of each is shown (STAT=best:
#     the best round), and Qel's
#     req/s is printed as a ratio against the best peer.
#   remote: QelHttpd alone for REMOTE_SECONDS with tcp_tw_reuse=0, the
#     kernel's rule toward any target that is not on loopback (the
#     namespace's default allows reuse on loopback only), so a proxy that
#     leaves a TIME_WAIT per upstream connection runs out of local ports.
#     Prints the requests, the non-2xx answers and socket errors, and the
#     TIME_WAITs left on the proxy's side toward the upstream.
#
#   bench/proxy.sh [rounds] [seconds per run] [remote seconds; 0 skips that pass]
#
# BIN names another directory of built programs (default build/bin).
#
# Needs a Release build (make build); installs wrk, nginx-light and
# lighttpd when missing (before it enters the namespace).
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
REMOTE_SECONDS=${3:-20}
THREADS=4
CONNECTIONS=64
UPSTREAM_PORT=18490
SERVERS="qel nginx lighttpd"
declare -A PORT=([qel]=18491 [nginx]=18492 [lighttpd]=18493)

cd "$(dirname "$0")/.."
SRC=$PWD
BIN=${BIN:-$SRC/build/bin}
. bench/common.sh

if [ -z "${QEL_BENCH_ISOLATED:-}" ]; then
    need=""
    command -v wrk >/dev/null || need="$need wrk"
    [ -x /usr/sbin/nginx ] || need="$need nginx-light"
    [ -x /usr/sbin/lighttpd ] || need="$need lighttpd"
    if [ -n "$need" ]; then
        echo "installing:$need" >&2
        $(id -u | grep -qx 0 || echo sudo) apt-get install -y -q $need >/dev/null
    fi
    [ -x "$BIN/QelHttpd" ] || make -s build
    # Servers listen, and the port settings change, only inside a network
    # namespace of this run's own.
    exec env QEL_BENCH_ISOLATED=1 unshare -n sh -c 'ip link set lo up && exec "$@"' bench "$0" "$ROUNDS" \
        "$DURATION" "$REMOTE_SECONDS"
fi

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
chmod -R a+rX "$DOCS"

start_nginx upstream "server { listen 127.0.0.1:$UPSTREAM_PORT backlog=4096; root $DOCS; }"
# proxy_http_version 1.0 and no upstream keepalive: a connection per request.
start_nginx proxy "server { listen 127.0.0.1:${PORT[nginx]}; location / { proxy_pass http://127.0.0.1:$UPSTREAM_PORT; } }"

# lighttpd: a worker process per core; mod_proxy opens a connection per request.
mkdir -p "$WORK/lighttpd"
cat > "$WORK/lighttpd/lighttpd.conf" <<EOF
server.modules = ("mod_proxy")
server.document-root = "$DOCS"
server.bind = "127.0.0.1"
server.port = ${PORT[lighttpd]}
server.pid-file = "$WORK/lighttpd/lighttpd.pid"
server.errorlog = "$WORK/lighttpd/error.log"
server.event-handler = "linux-sysepoll"
server.max-keep-alive-requests = 100000
server.max-fds = 16384
server.max-worker = $(nproc)
proxy.server = ("" => (("host" => "127.0.0.1", "port" => $UPSTREAM_PORT)))
EOF
# A process group of its own: with workers it signals its whole group at its end.
setsid lighttpd -D -f "$WORK/lighttpd/lighttpd.conf" > "$WORK/lighttpd/out.log" 2>&1 &
PIDS="$PIDS $!"

# Qel: one site that proxies everything and writes no access log.
QEL=$WORK/qel
mkdir -p "$QEL/siteconf" "$QEL/logs"
cp "$BIN/QelHttpd" "$BIN/QelLogd" "$BIN/qels" "$BIN/libqelepoll.so" "$QEL/"
printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$QEL/qel.conf"
printf 'port = %d\nroot = /:%s\nnolog = true\nproxy = / http://127.0.0.1:%d/\n' \
    "${PORT[qel]}" "$DOCS" "$UPSTREAM_PORT" > "$QEL/siteconf/bench"
(cd "$QEL" && exec ./qels "$QEL" < /dev/null > "$WORK/qels.out" 2>&1) &
QELS_PID=$!

LOGS="$WORK/qels.out $WORK/upstream/logs/error.log $WORK/proxy/logs/error.log $WORK/lighttpd/*.log"
ready "$UPSTREAM_PORT" /1k.bin
for s in $SERVERS; do
    ready "${PORT[$s]}" /1k.bin
    cmp -s <(curl -s "http://127.0.0.1:${PORT[$s]}/1k.bin") "$DOCS/1k.bin" || { echo "$s proxied 1k.bin wrong" >&2; exit 1; }
done

# ---- loopback pass ----
declare -A rps_list p99_list best_rps best_p99
order=($SERVERS)
for round in $(seq 1 "$ROUNDS"); do
    echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    for s in "${order[@]}"; do
        read -r rps p99 < <(measure "${PORT[$s]}" 1k.bin)
        echo "  $s: $rps req/s, p99 $p99 ms" >&2
        rps_list[$s]="${rps_list[$s]:-} $rps"
        p99_list[$s]="${p99_list[$s]:-} $p99"
    done
    # The next round starts with the next proxy.
    order=("${order[@]:1}" "${order[0]}")
done

pick_rounds $SERVERS

printf '\n%-9s %10s %8s\n' proxy "req/s" "p99 ms"
best=0; best_name=""
for s in $SERVERS; do
    printf '%-9s %10.0f %8s\n' "$s" "${best_rps[$s]}" "${best_p99[$s]}"
    if [ "$s" != qel ] && (( $(bc <<<"${best_rps[$s]} > $best") )); then best=${best_rps[$s]}; best_name=$s; fi
done
printf 'Qel / best peer (%s): %.2f; p99 %s ms against %s ms\n' "$best_name" \
    "$(bc -l <<<"${best_rps[qel]} / $best")" "${best_p99[qel]}" "${best_p99[$best_name]}"
echo "(1 KB through each proxy, wrk -t$THREADS -c$CONNECTIONS, ${DURATION}s per run, $STAT of $ROUNDS rounds," \
     "$(nproc) cores)"

# ---- remote pass ----
[ "$REMOTE_SECONDS" -gt 0 ] || exit 0
# Connections toward the upstream in TIME_WAIT whose local end is the
# proxy's (the upstream's own end has the upstream port as its local port).
time_waits_toward_upstream() {
    ss -Htan state time-wait "( dport = :$UPSTREAM_PORT )" | wc -l
}
# Let the TIME_WAITs of the loopback pass (all proxies') run out first.
echo "waiting for the loopback pass's TIME_WAITs to end" >&2
for i in $(seq 1 70); do
    [ "$(time_waits_toward_upstream)" -eq 0 ] && break
    sleep 1
done
sysctl -qw net.ipv4.tcp_tw_reuse=0
out=$(wrk -t$THREADS -c$CONNECTIONS -d${REMOTE_SECONDS}s "http://127.0.0.1:${PORT[qel]}/1k.bin")
requests=$(awk '/requests in/ {print $1}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
socket_errors=$(grep -o 'Socket errors:.*' <<<"$out" || true)
printf '\nremote pass (tcp_tw_reuse=0, %s s, Qel alone): %s requests, %s req/s, non-2xx %s, %s; TIME_WAITs toward the upstream on the proxy side: %s\n' \
    "$REMOTE_SECONDS" "$requests" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" "${non2xx:-0}" \
    "${socket_errors:-no socket errors}" "$(time_waits_toward_upstream)"
