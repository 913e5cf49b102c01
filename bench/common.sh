# Shared by the benchmark scripts: tools, readiness and one wrk run.
# The caller sets THREADS, CONNECTIONS, DURATION and WORK, and lists the
# files whose tail a failure should show in LOGS.

# Which round a table shows: STAT=median (the default; the middle round,
# the lower middle of an even count) or STAT=best.
STAT=${STAT:-median}

# pick "<numbers>" [high|low]: the median of the numbers, or with
# STAT=best the highest (high, for req/s) or lowest (low, for latency).
pick() {
    local sorted n
    sorted=$(tr ' ' '\n' <<<"$1" | grep . | sort -g)
    n=$(wc -l <<<"$sorted")
    if [ "$STAT" = best ]; then
        if [ "${2:-high}" = low ]; then head -1 <<<"$sorted"; else tail -1 <<<"$sorted"; fi
    else
        sed -n "$(( (n + 1) / 2 ))p" <<<"$sorted"
    fi
}

need_tools() {
    local need=""
    command -v wrk >/dev/null || need="$need wrk"
    [ -x /usr/sbin/nginx ] || need="$need nginx-light"
    if [ -n "$need" ]; then
        echo "installing:$need"
        $(id -u | grep -qx 0 || echo sudo) apt-get install -y -q $need >/dev/null
    fi
}

# Every process of a server: the one started (pid $1) and all its
# descendants.
pids_of() {
    local all=$1 next=$1 p
    while [ -n "$next" ]; do
        p=$next
        next=$(for x in $p; do ps -o pid= --ppid "$x"; done | tr -s ' \n' ' ')
        next=${next## }
        next=${next%% }
        [ -n "$next" ] && all="$all $next"
    done
    echo "$all"
}

# Clock ticks of user and system time of a server's processes (pid $1 and
# its descendants); TICK ticks make a second.
cpu_ticks() {
    local total=0 p fields
    for p in $(pids_of "$1"); do
        fields=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null) || continue
        set -- $fields
        total=$(( total + ${12} + ${13} ))
    done
    echo $total
}
TICK=$(getconf CLK_TCK)

# Waits until http://127.0.0.1:<port><path> answers 2xx.
ready() {
    local i
    for i in $(seq 1 100); do
        curl -sf -o /dev/null "http://127.0.0.1:$1$2" && return 0
        sleep 0.1
    done
    echo "server on port $1 did not answer; logs:" >&2
    cat ${LOGS:-} >&2 2>/dev/null || true
    exit 1
}

# One wrk run against http://127.0.0.1:<port>/<path>; prints "<req/s> <p99 in ms>".
measure() {
    local out rps p99 value unit
    out=$(wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s --latency "http://127.0.0.1:$1/$2")
    if grep -q "Non-2xx" <<<"$out"; then
        echo "non-2xx answers from port $1:" >&2
        echo "$out" >&2
        exit 1
    fi
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    printf '%s %.2f\n' "$rps" "$(p99_ms <<<"$out")"
}

# The 99th percentile latency of wrk's --latency output (standard input),
# in milliseconds.
p99_ms() {
    local value unit
    read -r value unit < <(awk '$1 == "99%" {v = $2; sub(/[a-z]+$/, "", v); u = $2; sub(/^[0-9.]+/, "", u); print v, u}')
    case $unit in
        us) value=$(bc -l <<<"$value / 1000") ;;
        s) value=$(bc -l <<<"$value * 1000") ;;
    esac
    echo "$value"
}

# Fills best_rps and best_p99 (the caller's) from the rounds in rps_list
# and p99_list, for every key given.
pick_rounds() {
    local key
    for key in "$@"; do
        best_rps[$key]=$(pick "${rps_list[$key]}" high)
        best_p99[$key]=$(pick "${p99_list[$key]}" low)
    done
}

# One wrk run of <seconds> against <url>, more wrk options after it; prints
# "<requests> <req/s> <p99 ms> <socket errors>" and shows wrk's output on
# standard error, under <name>, when it reports errors.
wrk_once() {  # <name> <seconds> <url> [wrk options...]
    local name=$1 seconds=$2 url=$3 out reqs rps errors
    shift 3
    out=$(wrk -t$THREADS -c$CONNECTIONS -d${seconds}s --latency "$@" "$url")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "errors from $name:" >&2
        echo "$out" >&2
    fi
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    errors=$(awk -F'[ ,]+' '/Socket errors:/ {print $5 + $7 + $9 + $11}' <<<"$out")
    printf '%s %s %.2f %s\n' "$reqs" "$rps" "$(p99_ms <<<"$out")" "${errors:-0}"
}

# Starts an nginx in $WORK/<name> in the foreground of a background job and
# adds its pid to PIDS. <http> holds the directives and server blocks of
# its http block beside the shared settings.
start_nginx() {  # <name> <http>
    local dir=$WORK/$1
    mkdir -p "$dir/logs"
    cat > "$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 100000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    types { application/octet-stream bin; }
    $2
}
CONF
    /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    PIDS="${PIDS:-} $!"
}
