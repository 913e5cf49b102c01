#!/bin/bash
# New HTTPS connections per second: QelHttpd beside nginx, in a private
# network namespace (loopback only).
#
# Every request comes on a new connection (wrk with "Connection: close"),
# so the TLS hand-shake is the work: one EC P-256 certificate for all, TLS
# 1.3 negotiated (nginx with ssl_protocols TLSv1.2 TLSv1.3), a 1 KB file.
# QelHttpd keeps OpenSSL's session cache and tickets; nginx runs twice,
# once keeping them too ("ssl_session_cache builtin", "ssl_session_tickets
# on") and once with both off, so that every connection of its wrk makes a
# full hand-shake; a third nginx keeps its sessions and offers only
# prime256v1 for the key exchange ("ssl_ecdh_curve prime256v1"), so wrk's
# X25519-first hello gets a HelloRetryRequest from it (QelHttpd offers
# X25519 after prime256v1 and takes wrk's share). wrk resumes the session
# of its last connection where
# the server lets it. The servers are loaded one after the other, in an
# order that rotates every round; per server it prints the median round's
# new connections a second and p99 (STAT=best: the best round's), the CPU
# time per connection (from /proc, over all of the server's processes) and
# wrk's socket errors; then Qel against each nginx. The machine's load
# average is printed with every round and at the end.
#
#   bench/tls.sh [rounds] [seconds per run]
#
# BIN names another directory of built programs (default build/bin).
#
# Needs a Release build (make build); installs wrk and nginx-light when
# missing (before it enters the namespace).
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
THREADS=4
CONNECTIONS=64
SERVERS="qel nginx nginx-nosessions nginx-p256"
declare -A PORT=([qel]=18460 [nginx]=18461 [nginx-nosessions]=18462 [nginx-p256]=18463)
NAME=bench.test

source "$(dirname "$0")/lib.sh"
cd "$SRC"

if [ -z "${QEL_BENCH_ISOLATED:-}" ]; then
    command -v wrk >/dev/null || bench_install wrk
    [ -x /usr/sbin/nginx ] || bench_install nginx-light
    [ -x "$BIN/QelHttpd" ] || make -s build
    # Servers listen only inside a network namespace of their own.
    exec env QEL_BENCH_ISOLATED=1 unshare -n sh -c 'ip link set lo up && exec "$@"' bench "$0" "$ROUNDS" "$DURATION"
fi

bench_work qel-bench-tls

DOCS=$WORK/www
mkdir -p "$DOCS"
head -c 1024 /dev/urandom > "$DOCS/1k.bin"
chmod -R a+rX "$DOCS"

# One self-signed P-256 certificate for every server, in a folder of its
# own: Qel refuses a document root inside a key's folder.
mkdir -p "$WORK/certs"
CERT=$WORK/certs/$NAME.crt
KEY=$WORK/certs/$NAME.key
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$NAME" \
    -addext "subjectAltName=DNS:$NAME" -keyout "$KEY" -out "$CERT" 2>/dev/null
chmod a+r "$KEY" "$CERT"

declare -A PID
qel_start "$WORK/qel" "port = ${PORT[qel]}
root = /:$DOCS
usehttps = on
hosts = $NAME
ssl.certificate = $CERT
ssl.certificatekey = $KEY"
PID[qel]=${BENCH_PIDS[-1]}

# nginx: one worker per core; its sessions as named, and its key-exchange
# curves when a third argument names them.
serve_nginx() {  # <name> <on|off> [curves]
    local cache=builtin curve=""
    [ "$2" = on ] || cache=off
    [ -z "${3:-}" ] || curve="ssl_ecdh_curve $3;"
    start_nginx "$1" "server {
        listen 127.0.0.1:${PORT[$1]} ssl;
        ssl_certificate $CERT;
        ssl_certificate_key $KEY;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache $cache;
        ssl_session_tickets $2;
        $curve
        root $DOCS;
    }"
    PID[$1]=$!
    BENCH_PIDS+=($!)
}
serve_nginx nginx on
serve_nginx nginx-nosessions off
serve_nginx nginx-p256 on prime256v1

LOGS="$WORK/qel/qels.out $WORK/nginx/logs/error.log $WORK/nginx-nosessions/logs/error.log $WORK/nginx-p256/logs/error.log"
for s in $SERVERS; do
    for i in $(seq 1 100); do
        curl -skf -o "$WORK/got" "https://127.0.0.1:${PORT[$s]}/1k.bin" && break
        [ "$i" -lt 100 ] || { echo "$s did not answer; logs:" >&2; cat $LOGS >&2 2>/dev/null || true; exit 1; }
        sleep 0.1
    done
    cmp -s "$WORK/got" "$DOCS/1k.bin" || { echo "$s served 1k.bin wrong" >&2; exit 1; }
    proto=$(curl -sk -o /dev/null -w '%{ssl_version}' "https://127.0.0.1:${PORT[$s]}/1k.bin" 2>/dev/null || true)
    echo "$s answers over ${proto:-TLS}" >&2
done

declare -A rps_list p99_list err_sum cpu_sum req_sum best_rps best_p99
order=($SERVERS)
for round in $(seq 1 "$ROUNDS"); do
    echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    for s in "${order[@]}"; do
        before=$(cpu_ticks "${PID[$s]}")
        read -r reqs rps p99 errors < <(wrk_once "$s" "$DURATION" "https://127.0.0.1:${PORT[$s]}/1k.bin" \
            -H "Connection: close")
        after=$(cpu_ticks "${PID[$s]}")
        echo "  $s: $rps new connections/s, p99 $p99 ms, socket errors $errors" >&2
        cpu_sum[$s]=$(( ${cpu_sum[$s]:-0} + after - before ))
        req_sum[$s]=$(( ${req_sum[$s]:-0} + reqs ))
        err_sum[$s]=$(( ${err_sum[$s]:-0} + errors ))
        rps_list[$s]="${rps_list[$s]:-} $rps"
        p99_list[$s]="${p99_list[$s]:-} $p99"
    done
    # The next round starts with the next server.
    order=("${order[@]:1}" "${order[0]}")
done

pick_rounds $SERVERS

printf '\n%-17s %12s %8s %13s %14s\n' server "conn/s" "p99 ms" "CPU us/conn" "socket errors"
for s in $SERVERS; do
    printf '%-17s %12.0f %8s %13.0f %14s\n' "$s" "${best_rps[$s]}" "${best_p99[$s]}" \
        "$(bc -l <<<"${cpu_sum[$s]} * 1000000 / $TICK / ${req_sum[$s]}")" "${err_sum[$s]}"
done
for s in nginx nginx-nosessions nginx-p256; do
    printf 'Qel / %s: %.2f\n' "$s" "$(bc -l <<<"${best_rps[qel]} / ${best_rps[$s]}")"
done
echo "(wrk -t$THREADS -c$CONNECTIONS -H 'Connection: close', ${DURATION}s per run, $STAT of $ROUNDS rounds;" \
     "$(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
