#!/bin/bash
# Access logging at full load: is every answered request logged through
# the log rotations, and what does logging cost?
#
# One QelHttpd serves the same 1 KB file on two sites: "logged" writes an
# access log, "quiet" sets "nolog". In each round wrk loads each site in
# turn (which goes first alternates), then the server stops, which sends
# what the sites still hold, and the log daemon writes its buffers out and
# finishes its archives. The logged site's lines for the file, counted in
# its log and in every gzip archive its 32 MiB rotations made, must equal
# the requests wrk counted as answered; wrk does not count the requests
# still in flight when it closes its connections (at most one per
# connection), which the server may have answered and logged.
# Prints both sites' best req/s and their ratio; exits 1 when a line is
# missing or the system log reports dropped records.
#
#   bench/accesslog.sh [seconds per run] [rounds]
#
# Runs in a private network namespace (unshare). Needs a Release build
# (make build); installs wrk when missing. BIN=dir runs other programs.
set -euo pipefail

DURATION=${1:-60}
ROUNDS=${2:-1}
THREADS=4
CONNECTIONS=64
LOGGED_PORT=18490
QUIET_PORT=18491
FILE=1k.bin

source "$(dirname "$0")/lib.sh"
cd "$SRC"

if [ -z "${QEL_BENCH_ISOLATED:-}" ]; then
    bench_install wrk
    [ -x "$BIN/QelHttpd" ] || make -s build
    # Servers listen only inside a network namespace of their own.
    export QEL_BENCH_ISOLATED=1 BIN
    exec "$SRC/tests/e2e/isolated" "$0" "$@"
fi

bench_work qel-accesslog
QELS_PID=""

DOCS=$WORK/www
mkdir -p "$DOCS"
head -c 1024 /dev/urandom > "$DOCS/$FILE"
echo ready > "$DOCS/ready.txt"

QEL=$WORK/qel
LOG_DIR=$QEL/logs
qel_root "$QEL"
printf 'port = %d\nroot = /:%s\n' "$LOGGED_PORT" "$DOCS" > "$QEL/siteconf/logged"
printf 'port = %d\nroot = /:%s\nnolog = true\n' "$QUIET_PORT" "$DOCS" > "$QEL/siteconf/quiet"

# What ready shows when the server does not come up.
LOGS="$WORK/qels.out"
start_server() {
    (cd "$QEL" && exec ./qels "$QEL" < /dev/null >> "$WORK/qels.out" 2>&1) &
    QELS_PID=$!
    BENCH_PIDS+=($QELS_PID)
    ready "$LOGGED_PORT" /ready.txt
    ready "$QUIET_PORT" /ready.txt
}

# The launcher turns SIGTERM into the quit frame.
stop_server() {
    kill -TERM "$QELS_PID"
    wait "$QELS_PID" || true
    QELS_PID=""
}

# The logged site's lines for the file: in its log, its archives, and any
# rotated log still set aside (".logged.rotated.<n>") for lack of time.
logged_lines() {
    local n=0 f
    for f in "$LOG_DIR"/logged "$LOG_DIR"/.logged.rotated.* "$LOG_DIR"/logged.*.gz; do
        [ -e "$f" ] || continue
        case $f in
            *.gz) n=$((n + $(zcat "$f" | grep -c "\"PATH\":\"/$FILE\"" || true))) ;;
            *) n=$((n + $(grep -c "\"PATH\":\"/$FILE\"" "$f" || true))) ;;
        esac
    done
    echo "$n"
}

archives() {
    local found=("$LOG_DIR"/logged.*.gz)
    if [ -e "${found[0]}" ]; then echo ${#found[@]}; else echo 0; fi
}

# One wrk run; prints "<requests answered> <req/s>".
measure() {
    local out
    out=$(wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s "http://127.0.0.1:$1/$FILE")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "errors from port $1:" >&2
        echo "$out" >&2
        exit 1
    fi
    awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} END {print n, r}' <<<"$out"
}

failed=0
best_quiet=0
best_logged=0
for round in $(seq 1 "$ROUNDS"); do
    start_server
    before=$(logged_lines)
    archives_before=$(archives)
    if (( round % 2 )); then order="quiet logged"; else order="logged quiet"; fi
    for site in $order; do
        port=$QUIET_PORT; [ $site = logged ] && port=$LOGGED_PORT
        read -r answered rps < <(measure "$port")
        echo "round $round $site: $answered answered, $rps req/s" >&2
        if [ $site = logged ]; then
            logged_answered=$answered
            (( $(bc <<<"$rps > $best_logged") )) && best_logged=$rps
        else
            (( $(bc <<<"$rps > $best_quiet") )) && best_quiet=$rps
        fi
    done
    stop_server
    lines=$(( $(logged_lines) - before ))
    rotations=$(( $(archives) - archives_before ))
    printf 'round %d: %d answered, %d lines in the log and %d new archives' \
        "$round" "$logged_answered" "$lines" "$rotations"
    if (( lines < logged_answered )); then
        printf ': %d MISSING\n' $((logged_answered - lines))
        failed=1
    elif (( lines - logged_answered > CONNECTIONS )); then
        printf ': %d more lines than requests\n' $((lines - logged_answered))
        failed=1
    else
        printf ': every answered request logged (%d in flight at the end)\n' $((lines - logged_answered))
    fi
    (( rotations >= 2 )) || echo "round $round: fewer than two rotations; run longer to see them" >&2
done
if grep -h "dropped" "$LOG_DIR/sys.log" 2>/dev/null; then
    failed=1
fi
if compgen -G "$LOG_DIR/.logged.rotated.*" >/dev/null; then
    echo "rotated logs still set aside at the end" >&2
fi

printf '\n%-8s %10s\n' site "req/s"
printf '%-8s %10.0f\n' quiet "$best_quiet" logged "$best_logged"
printf 'logged/quiet %.2f\n' "$(bc -l <<<"$best_logged / $best_quiet")"
echo "(wrk -t$THREADS -c$CONNECTIONS, ${DURATION}s per run, best of $ROUNDS rounds, $(nproc) cores)"
exit $failed
