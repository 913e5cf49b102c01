# Shared pieces of the benchmarks; sourced by bench/*.sh from the
# repository's top directory.

SRC=$PWD
BIN=${BIN:-$SRC/build/bin}

# Installs the Debian packages of the given commands (command:package) that
# are missing, and builds the programs when there are none.
bench_prepare() {
    local need="" item
    for item in "$@"; do
        [ -x "${item%%:*}" ] || command -v "${item%%:*}" >/dev/null || need="$need ${item#*:}"
    done
    if [ -n "$need" ]; then
        echo "installing:$need"
        $(id -u | grep -qx 0 || echo sudo) apt-get install -y -q $need >/dev/null
    fi
    [ -x "$BIN/QelHttpd" ] || make -s build
}

# Lays out an installation root with the programs, qel.conf and empty
# site-configuration and log directories.
qel_root() {
    mkdir -p "$1/siteconf" "$1/logs"
    cp "$BIN/QelHttpd" "$BIN/QelLogd" "$BIN/qels" "$BIN/libqelepoll.so" "$1/"
    printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$1/qel.conf"
}

# Waits until http://127.0.0.1:port/path answers; otherwise shows the
# given files and ends the benchmark.
wait_ready() {
    local port=$1 path=$2 i
    shift 2
    for i in $(seq 1 100); do
        curl -sf -o /dev/null "http://127.0.0.1:$port/$path" && return 0
        sleep 0.1
    done
    echo "server on port $port did not answer:" >&2
    cat "$@" >&2 2>/dev/null || true
    exit 1
}
