#!/bin/bash
# Static-file throughput: QelHttpd beside nginx, h2o and lighttpd on one
# document root, in a private network namespace (loopback only).
#
# Every server serves the same 1 KB, 64 KB and 1 MB files with logging off,
# set up for static files as its documentation recommends. For each file,
# wrk loads the servers one after the other, in an order that rotates every
# round, so a busy moment of the shared machine does not always hit the
# same server. Per server and file it prints the median round's req/s and
# p99 (STAT=best: the best round's),
# the CPU time per request (from /proc, over all of the server's
# processes), and from one extra short run under `perf stat` the system
# calls and context switches per request; then Qel / best. The machine's
# load average is printed with every round.
#
#   bench/static.sh [rounds] [seconds per run] [servers...]
#
# Needs a Release build (make build); installs wrk, nginx-light, h2o and
# lighttpd when missing (before it enters the namespace).
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
shift $(( $# > 2 ? 2 : $# )) || true
SERVERS=${*:-qel nginx h2o lighttpd}
THREADS=4
CONNECTIONS=64
PERF_SECONDS=3
FILES="1k.bin:1024 64k.bin:65536 1m.bin:1048576"
declare -A PORT=([qel]=18480 [nginx]=18481 [h2o]=18482 [lighttpd]=18483)

source "$(dirname "$0")/lib.sh"
cd "$SRC"

if [ -z "${QEL_BENCH_ISOLATED:-}" ]; then
    need=""
    command -v wrk >/dev/null || need="$need wrk"
    command -v perf >/dev/null || need="$need linux-perf"
    # Only the servers of this run.
    [[ " $SERVERS " != *" nginx "* ]] || [ -x /usr/sbin/nginx ] || need="$need nginx-light"
    [[ " $SERVERS " != *" h2o "* ]] || command -v h2o >/dev/null || need="$need h2o"
    [[ " $SERVERS " != *" lighttpd "* ]] || [ -x /usr/sbin/lighttpd ] || need="$need lighttpd"
    if [ -n "$need" ]; then
        echo "installing:$need" >&2
        $(id -u | grep -qx 0 || echo sudo) apt-get install -y -q $need >/dev/null
    fi
    [ -x "$BIN/QelHttpd" ] || make -s build
    # Servers listen only inside a network namespace of their own.
    exec env QEL_BENCH_ISOLATED=1 unshare -n sh -c 'ip link set lo up && exec "$@"' bench "$0" "$ROUNDS" "$DURATION" $SERVERS
fi

WORK=$(mktemp -d /tmp/qel-bench.XXXXXX)
# Workers of nginx and h2o run as another user when started by root.
chmod 755 "$WORK"
declare -A PID
cleanup() {
    local p
    for p in "${PID[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

DOCS=$WORK/www
mkdir -p "$DOCS"
for f in $FILES; do
    head -c "${f#*:}" /dev/urandom > "$DOCS/${f%%:*}"
done
chmod -R a+rX "$DOCS"

serve_qel() {
    qel_start "$WORK/qel" "port = ${PORT[qel]}
root = /:$DOCS"
    PID[qel]=${BENCH_PIDS[-1]}
}

# nginx: one worker per core, sendfile with full segments, open-file cache.
serve_nginx() {
    start_nginx nginx "tcp_nopush on;
    tcp_nodelay on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    server { listen 127.0.0.1:${PORT[nginx]}; root $DOCS; }"
    PID[nginx]=$!
}

# h2o: one thread per core (its default), file handler, no access log.
serve_h2o() {
    local dir=$WORK/h2o
    mkdir -p "$dir"
    # It drops to "nobody" before it writes its files.
    chmod 777 "$dir"
    cat > "$dir/h2o.conf" <<EOF
user: nobody
error-log: $dir/error.log
listen:
  host: 127.0.0.1
  port: ${PORT[h2o]}
hosts:
  default:
    paths:
      /:
        file.dir: $DOCS
EOF
    # A process group of its own: at its end it signals its whole group.
    setsid h2o -c "$dir/h2o.conf" > "$dir/out.log" 2>&1 &
    PID[h2o]=$!
}

# lighttpd: a worker process per core with the Linux sendfile back-end.
serve_lighttpd() {
    local dir=$WORK/lighttpd
    mkdir -p "$dir"
    cat > "$dir/lighttpd.conf" <<EOF
server.document-root = "$DOCS"
server.bind = "127.0.0.1"
server.port = ${PORT[lighttpd]}
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
server.event-handler = "linux-sysepoll"
server.network-backend = "sendfile"
server.max-keep-alive-requests = 100000
server.max-fds = 16384
server.max-worker = $(nproc)
server.stat-cache-engine = "simple"
mimetype.assign = (".bin" => "application/octet-stream")
EOF
    # A process group of its own: with workers it signals its whole group at its end.
    setsid lighttpd -D -f "$dir/lighttpd.conf" > "$dir/out.log" 2>&1 &
    PID[lighttpd]=$!
}

server_ready() {
    LOGS="$WORK/*.out $WORK/*/*.log $WORK/*/*.out" ready "${PORT[$1]}" /1k.bin
}

for s in $SERVERS; do
    "serve_$s"
done
for s in $SERVERS; do
    server_ready "$s"
    for f in $FILES; do
        name=${f%%:*}
        cmp -s <(curl -s "http://127.0.0.1:${PORT[$s]}/$name") "$DOCS/$name" || { echo "$s served $name wrong" >&2; exit 1; }
    done
done

# One wrk run; prints "<requests> <req/s> <p99 ms> <socket errors>".
wrk_run() {
    wrk_once "$1" "$2" "http://127.0.0.1:${PORT[$1]}/$3"
}

declare -A rps_list p99_list best_rps best_p99 cpu_sum req_sum
order=($SERVERS)
for round in $(seq 1 "$ROUNDS"); do
    echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    for f in $FILES; do
        name=${f%%:*}
        for s in "${order[@]}"; do
            before=$(cpu_ticks "${PID[$s]}")
            read -r reqs rps p99 _ < <(wrk_run "$s" "$DURATION" "$name")
            after=$(cpu_ticks "${PID[$s]}")
            echo "  $s $name: $rps req/s, p99 $p99 ms" >&2
            key=$s:$name
            cpu_sum[$key]=$(( ${cpu_sum[$key]:-0} + after - before ))
            req_sum[$key]=$(( ${req_sum[$key]:-0} + reqs ))
            rps_list[$key]="${rps_list[$key]:-} $rps"
            p99_list[$key]="${p99_list[$key]:-} $p99"
        done
        # The next file starts with the next server.
        order=("${order[@]:1}" "${order[0]}")
    done
done

pick_rounds "${!rps_list[@]}"

# System calls and context switches per request, from one short run each.
declare -A sys_per ctx_per
for f in $FILES; do
    name=${f%%:*}
    for s in $SERVERS; do
        pids=$(pids_of "${PID[$s]}" | tr ' ' ',')
        perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$pids" -o "$WORK/perf.out" \
            -- sleep $(( PERF_SECONDS + 1 )) &
        perf_pid=$!
        sleep 0.5
        read -r reqs _ < <(wrk_run "$s" "$PERF_SECONDS" "$name")
        wait $perf_pid || true
        sys=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$WORK/perf.out")
        ctx=$(awk -F, '/context-switches/ {print $1}' "$WORK/perf.out")
        sys_per[$s:$name]=$(bc -l <<<"${sys:-0} / $reqs")
        ctx_per[$s:$name]=$(bc -l <<<"${ctx:-0} / $reqs")
    done
done

printf '\n%-8s %-9s %10s %8s %12s %11s %11s\n' file server "req/s" "p99 ms" "CPU us/req" "syscall/req" "ctxsw/req"
for f in $FILES; do
    name=${f%%:*}
    best=0
    for s in $SERVERS; do
        key=$s:$name
        cpu=$(bc -l <<<"${cpu_sum[$key]} * 1000000 / $TICK / ${req_sum[$key]}")
        printf '%-8s %-9s %10.0f %8s %12.1f %11.2f %11.3f\n' "$name" "$s" "${best_rps[$key]}" "${best_p99[$key]}" \
            "$cpu" "${sys_per[$key]}" "${ctx_per[$key]}"
        if [ "$s" != qel ] && (( $(bc <<<"${best_rps[$key]} > $best") )); then best=${best_rps[$key]}; fi
    done
    if [ -n "${best_rps[qel:$name]:-}" ] && (( $(bc <<<"$best > 0") )); then
        printf '%-8s Qel / best peer: %.2f\n' "$name" "$(bc -l <<<"${best_rps[qel:$name]} / $best")"
    fi
done
echo "(wrk -t$THREADS -c$CONNECTIONS, ${DURATION}s per run, $STAT of $ROUNDS rounds; $(nproc) cores," \
     "load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
