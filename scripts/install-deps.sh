#!/bin/sh
# Installs every Debian package that building, running and testing kelm-bot
# needs. Idempotent: packages already present are skipped, so a second run
# makes no network access at all.
set -eu

PACKAGES="
build-essential
cmake
pkg-config
ca-certificates
openssl
libssl-dev
libgrpc++-dev
libabsl-dev
libprotobuf-dev
protobuf-compiler
protobuf-compiler-grpc
libyaml-cpp-dev
prometheus-cpp-dev
python3-prometheus-client
libcpp-httplib-dev
libgoogle-perftools-dev
google-perftools
clang-16
clang-format
git
libclang-rt-16-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
libsystemd0
systemd
systemd-journal-remote
bsdutils
procps
curl
dpkg-dev
fakeroot
file
lintian
python3
systemd-container
mmdebstrap
iproute2
util-linux
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "installing:$missing"
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=sudo
    else
        SUDO=
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
