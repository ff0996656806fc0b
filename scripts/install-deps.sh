#!/bin/sh
# Installs the Debian packages kelm-bot needs, skipping those already
# present, so a second run makes no network access at all.
#   scripts/install-deps.sh          building the service and the development
#                                    broker, and running them (scripts/run.sh)
#   scripts/install-deps.sh --test   also the test suites' and benchmarks'
#                                    toolchain (scripts/test.sh)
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
libgoogle-perftools-dev
google-perftools
libsystemd0
systemd
systemd-journal-remote
"

TEST_PACKAGES="
python3-prometheus-client
libcpp-httplib-dev
clang-16
clang-format
git
libclang-rt-16-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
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

tests=no
case "${1:-}" in
    "") ;;
    --test)
        PACKAGES="$PACKAGES $TEST_PACKAGES"
        tests=yes
        ;;
    *)
        echo "usage: $0 [--test]" >&2
        exit 2
        ;;
esac

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi

if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# promtool checks the shipped alert rules. Debian has it only inside the
# prometheus package, whose installation would also start a Prometheus
# server on the machine; only the tool is taken out of the package.
if [ "$tests" = yes ] && ! command -v promtool >/dev/null; then
    echo "installing: promtool (from the prometheus package)"
    unpacked="$(mktemp -d)"
    trap 'rm -rf "$unpacked"' EXIT
    (cd "$unpacked" && { apt-get download -qq prometheus 2>/dev/null ||
        { $SUDO apt-get update -qq && apt-get download -qq prometheus; }; })
    dpkg-deb --fsys-tarfile "$unpacked"/prometheus_*.deb | tar -x -C "$unpacked" ./usr/bin/promtool
    $SUDO install -m 0755 "$unpacked/usr/bin/promtool" /usr/local/bin/promtool
fi
