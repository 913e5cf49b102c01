#!/bin/bash
# PHP through FastCGI: QelHttpd beside nginx, both before one php-fpm pool
# on a unix socket.
#
# A small PHP page; each front end opens a new responder connection per
# request (nginx's default, and the only way Qel works). wrk loads each in
# turn, alternating, for several rounds; the best round of each is kept.
# Prints req/s and p99 latency per server, and Qel/nginx.
#
#   bench/fastcgi.sh [rounds] [seconds per run] [php-fpm children]
#
# Needs a Release build (make build); installs nginx-light, wrk and
# php8.2-fpm when missing (before it enters a private network namespace,
# where everything listens). php-fpm runs in the foreground with its own
# configuration; the packaged service is not used.
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
CHILDREN=${3:-8}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
QEL_PORT=18490
NGINX_PORT=18491
PAGE=/page.php

source "$(dirname "$0")/lib.sh"
cd "$SRC"
if [ -z "${QEL_BENCH_ISOLATED:-}" ]; then
    command -v wrk >/dev/null || bench_install wrk
    [ -x /usr/sbin/nginx ] || bench_install nginx-light
    command -v php-fpm8.2 >/dev/null || bench_install php8.2-fpm
    [ -x "$BIN/QelHttpd" ] || make -s build
    # Servers listen only inside a network namespace of their own.
    exec env QEL_BENCH_ISOLATED=1 unshare -n sh -c 'ip link set lo up && exec "$@"' bench "$0" "$ROUNDS" \
        "$DURATION" "$CHILDREN"
fi

bench_work qel-bench-fcgi

DOCS=$WORK/www
mkdir -p "$DOCS"
chmod 755 "$DOCS"
cat > "$DOCS/page.php" <<'PHP'
<?php
$items = ['alpha', 'beta', 'gamma', 'delta'];
echo "<!DOCTYPE html><html><head><title>bench</title></head><body><ul>";
foreach ($items as $i => $item) {
    echo '<li>', $i, ': ', htmlspecialchars($item), '</li>';
}
echo "</ul><p>", $_SERVER['REQUEST_METHOD'], " ", htmlspecialchars($_SERVER['SCRIPT_NAME']), "</p></body></html>\n";
PHP
chmod 644 "$DOCS/page.php"

# One php-fpm pool for both front ends; the socket is open to nginx's workers.
SOCK=$WORK/fpm.sock
cat > "$WORK/fpm.conf" <<CONF
[global]
pid = $WORK/fpm.pid
error_log = $WORK/fpm.log
daemonize = no

[bench]
listen = $SOCK
listen.mode = 0666
listen.backlog = 4096
pm = static
pm.max_children = $CHILDREN
pm.max_requests = 0
CONF
php-fpm8.2 -F -R -y "$WORK/fpm.conf" > "$WORK/fpm.out" 2>&1 &
BENCH_PIDS+=($!)

qel_start "$WORK/qel" "port = $QEL_PORT
root = /:$DOCS
fastcgi = php|socket:$SOCK"

# nginx: the usual PHP location, access log off, a new FastCGI connection
# per request (no upstream keep-alive).
NG=$WORK/nginx
mkdir -p "$NG/logs"
cat > "$NG/nginx.conf" <<CONF
worker_processes auto;
pid $NG/nginx.pid;
error_log $NG/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000;
    client_body_temp_path $NG/body;
    proxy_temp_path $NG/proxy;
    fastcgi_temp_path $NG/fastcgi;
    uwsgi_temp_path $NG/uwsgi;
    scgi_temp_path $NG/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $DOCS;
        location ~ \.php\$ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_pass unix:$SOCK;
        }
    }
}
CONF
/usr/sbin/nginx -p "$NG" -c "$NG/nginx.conf" -g 'daemon off;' &
BENCH_PIDS+=($!)

LOGS="$WORK/qel/qels.out $NG/logs/error.log $WORK/fpm.log"
ready "$QEL_PORT" "$PAGE"
ready "$NGINX_PORT" "$PAGE"
cmp -s <(curl -s "http://127.0.0.1:$QEL_PORT$PAGE") <(curl -s "http://127.0.0.1:$NGINX_PORT$PAGE") ||
    { echo "Qel and nginx serve the page differently" >&2; exit 1; }

bench_rounds "qel:$QEL_PORT nginx:$NGINX_PORT" "$PAGE"
bench_table "$PAGE"
echo "(php-fpm: one static pool of $CHILDREN children on a unix socket)"
