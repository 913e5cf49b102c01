# Shared by the bench scripts (sourced): package installs, a Qel
# installation root, wrk runs and the best-of-rounds table.
#
# A script sets THREADS, CONNECTIONS, DURATION and ROUNDS,
# then calls bench_rounds with the ports of the servers and the paths to
# load; bench_table prints the result.

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=$SRC/build/bin
# ready (a server answers) and measure (one wrk run).
source "$SRC/bench/common.sh"

# Installs the named Debian packages that are missing.
bench_install() {
    local missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "installing:$missing"
    $(id -u | grep -qx 0 || echo sudo) apt-get install -y -q $missing >/dev/null
}

# Servers started in the background; bench_cleanup ends them.
BENCH_PIDS=()

# A fresh work directory in WORK (open to nginx's workers, which run as
# another user when started by root), removed on exit with the servers.
bench_work() {
    WORK=$(mktemp -d "/tmp/$1.XXXXXX")
    chmod 755 "$WORK"
    trap bench_cleanup EXIT
}

bench_cleanup() {
    local pid
    for pid in "${BENCH_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}

# A Qel installation root in $1 with one site file ($2: its text) that
# writes no access log; the launcher runs in the background.
qel_start() {
    local root=$1
    mkdir -p "$root/siteconf" "$root/logs"
    cp "$BIN/QelHttpd" "$BIN/QelLogd" "$BIN/qels" "$BIN/libqelepoll.so" "$root/"
    printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$root/qel.conf"
    printf '%s\nnolog = true\n' "$2" > "$root/siteconf/bench"
    (cd "$root" && exec ./qels "$root" < /dev/null > "$root/qels.out" 2>&1) &
    BENCH_PIDS+=($!)
}

declare -A best_rps best_p99

# bench_rounds "qel:PORT nginx:PORT" "path1 path2 ...": every path on
# every server, alternating which server goes first, ROUNDS times; keeps
# the best round of each.
bench_rounds() {
    local servers=$1 paths=$2 round path order server port rps p99 key
    for round in $(seq 1 "$ROUNDS"); do
        for path in $paths; do
            order=$servers
            (( round % 2 )) || order=$(tr ' ' '\n' <<<"$servers" | tac | tr '\n' ' ')
            for server in $order; do
                port=${server#*:}
                read -r rps p99 < <(measure "$port" "${path#/}")
                echo "round $round ${server%%:*} $path: $rps req/s, p99 $p99 ms" >&2
                key=${server%%:*}:$path
                if [ -z "${best_rps[$key]:-}" ] || (( $(bc <<<"$rps > ${best_rps[$key]}") )); then
                    best_rps[$key]=$rps
                    best_p99[$key]=$p99
                fi
            done
        done
    done
}

# The table of Qel beside nginx for the paths.
bench_table() {
    local path q n
    printf '\n%-14s %14s %10s %14s %10s %10s\n' path "Qel req/s" "p99 ms" "nginx req/s" "p99 ms" "Qel/nginx"
    for path in $1; do
        q=${best_rps[qel:$path]}
        n=${best_rps[nginx:$path]}
        printf '%-14s %14.0f %10s %14.0f %10s %10.2f\n' "$path" "$q" "${best_p99[qel:$path]}" \
            "$n" "${best_p99[nginx:$path]}" "$(bc -l <<<"$q / $n")"
    done
    echo "(wrk -t$THREADS -c$CONNECTIONS, ${DURATION}s per run, best of $ROUNDS rounds, $(nproc) cores)"
}
