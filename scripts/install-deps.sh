#!/bin/sh
# Installs the Debian packages the build and the tests need; quiet and
# quick when everything is already there.
set -e
PACKAGES="build-essential cmake pkg-config libssl-dev zlib1g-dev libpcre2-dev libpugixml-dev \
libgtest-dev libgmock-dev clang libclang-rt-14-dev curl openssl iproute2 python3 gzip \
php-cgi fcgiwrap"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
