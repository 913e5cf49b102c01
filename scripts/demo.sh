#!/bin/sh
# Lays out a demo installation root under build/demo and serves it through
# the launcher on 127.0.0.1:8080 until interrupted.
set -e
cd "$(dirname "$0")/.."
ROOT="$PWD/build/demo"
mkdir -p "$ROOT/siteconf" "$ROOT/logs" "$ROOT/www/css"
cp build/bin/QelHttpd build/bin/QelLogd build/bin/QelAspd build/bin/qels build/bin/libqelepoll.so "$ROOT/"
printf 'SiteConfigDir = siteconf\nsitelogdir = logs\n' > "$ROOT/qel.conf"
printf 'port = 8080\nroot = /:%s/www\nusegzip = true\n' "$ROOT" > "$ROOT/siteconf/demo"
cat > "$ROOT/www/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Qel demo</title>
<link rel="stylesheet" href="/css/site.css"></head>
<body><h1>Qel is serving this page</h1>
<p>A static site: this page, a stylesheet sent gzip-compressed to clients
that accept it, and <a href="/large.bin">a 5 MiB file</a> sent with sendfile.</p>
</body></html>
HTML
i=0; : > "$ROOT/www/css/site.css"
while [ $i -lt 200 ]; do
    printf '.c%d { margin: 0 auto; padding: %dpx; color: #334; }\n' $i $i >> "$ROOT/www/css/site.css"
    i=$((i + 1))
done
[ -f "$ROOT/www/large.bin" ] || head -c 5242880 /dev/urandom > "$ROOT/www/large.bin"
echo "Qel demo: http://127.0.0.1:8080/  (logs in $ROOT/logs; Ctrl-C stops)"
exec "$ROOT/qels" "$ROOT"
