#!/bin/sh
# Lays out a demo installation root under build/demo and serves it through
# the launcher on 127.0.0.1:8080 until interrupted. A php-cgi responder on a
# unix socket in the root serves the site's PHP pages; it stops with the demo.
set -e
cd "$(dirname "$0")/.."
ROOT="$PWD/build/demo"
mkdir -p "$ROOT/siteconf" "$ROOT/logs" "$ROOT/www/css"
cp build/bin/QelHttpd build/bin/QelLogd build/bin/QelAspd build/bin/qels build/bin/libqelepoll.so "$ROOT/"
printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$ROOT/qel.conf"
PHP_SOCK="$ROOT/php.sock"
printf 'port = 8080\nroot = /:%s/www\nusegzip = true\nfastcgi = php|socket:%s\n' "$ROOT" "$PHP_SOCK" \
    > "$ROOT/siteconf/demo"
cat > "$ROOT/www/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Qel demo</title>
<link rel="stylesheet" href="/css/site.css"></head>
<body><h1>Qel is serving this page</h1>
<p>This page, a stylesheet sent gzip-compressed to clients that accept it,
<a href="/large.bin">a 5 MiB file</a> sent with sendfile, and
<a href="/hello.php">a PHP page</a> answered by php-cgi over FastCGI.</p>
</body></html>
HTML
i=0; : > "$ROOT/www/css/site.css"
while [ $i -lt 200 ]; do
    printf '.c%d { margin: 0 auto; padding: %dpx; color: #334; }\n' $i $i >> "$ROOT/www/css/site.css"
    i=$((i + 1))
done
[ -f "$ROOT/www/large.bin" ] || head -c 5242880 /dev/urandom > "$ROOT/www/large.bin"
cat > "$ROOT/www/hello.php" <<'PHP'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Qel and PHP</title></head>
<body><h1>Hello from PHP <?= htmlspecialchars(PHP_VERSION) ?></h1>
<p>Served by <?= htmlspecialchars($_SERVER['SERVER_SOFTWARE']) ?> for
<?= htmlspecialchars($_SERVER['REMOTE_ADDR']) ?> at <?= date('H:i:s') ?>.</p>
</body></html>
PHP

rm -f "$PHP_SOCK"
PHP_FCGI_CHILDREN=4 PHP_FCGI_MAX_REQUESTS=0 setsid php-cgi -b "$PHP_SOCK" -n -d log_errors=1 \
    > "$ROOT/logs/php-cgi.log" 2>&1 &
PHP_PID=$!
trap 'kill -TERM "-$PHP_PID" 2>/dev/null; rm -f "$PHP_SOCK"' EXIT
SYS_LOG="$ROOT/logs/sys.log"
# Where this run's lines begin; the first run has no log yet.
LOG_START=1
if [ -f "$SYS_LOG" ]; then
    LOG_START=$(($(wc -c < "$SYS_LOG") + 1))
fi
"$ROOT/qels" "$ROOT" &
QELS_PID=$!
# Ctrl-C reaches the launcher itself; a TERM to this script is passed on.
trap 'kill -TERM "$QELS_PID" 2>/dev/null' INT TERM

# The address is announced only once the server answers on it; a launcher
# that ended or a port it could not take is reported instead.
started=no
i=0
while [ $i -lt 100 ]; do
    if ! kill -0 "$QELS_PID" 2>/dev/null; then
        break
    fi
    if tail -c +"$LOG_START" "$SYS_LOG" 2>/dev/null | grep -q "cannot listen on"; then
        break
    fi
    # Listening, and QelHttpd is the one listening (not whatever held the port).
    if ss -Hltnp 'sport = :8080' 2>/dev/null | grep -q '"QelHttpd"'; then
        started=yes
        break
    fi
    sleep 0.1
    i=$((i + 1))
done
if [ "$started" != yes ]; then
    echo "Qel demo: the server did not start on 127.0.0.1:8080." >&2
    tail -c +"$LOG_START" "$SYS_LOG" 2>/dev/null | grep -E "cannot listen|failed|Error" | tail -3 >&2 || true
    echo "Qel demo: see $SYS_LOG" >&2
    kill -TERM "$QELS_PID" 2>/dev/null || true
    wait "$QELS_PID" 2>/dev/null || true
    exit 1
fi
echo "Qel demo: http://127.0.0.1:8080/ and /hello.php  (logs in $ROOT/logs; Ctrl-C stops)"
wait "$QELS_PID" || true
wait "$QELS_PID" 2>/dev/null || true
