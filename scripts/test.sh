#!/bin/sh
# Installs what is missing, builds kelm-bot and its tests, and runs them all.
#   scripts/test.sh                  plain build in build/
#   KELM_SANITIZE=address scripts/test.sh   AddressSanitizer + UBSan in build-address/
#   KELM_SANITIZE=thread scripts/test.sh    ThreadSanitizer in build-thread/
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

sanitize="${KELM_SANITIZE:-}"
if [ -n "$sanitize" ]; then
    build="build-$sanitize"
else
    build="build"
fi
jobs="$(nproc)"

cmake -S . -B "$build" -DKELM_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$jobs"

# One test follows the machine's own journal. Where no systemd-journald runs
# (a container without systemd), start one for the tests and stop it after.
if ! pgrep -x systemd-journal >/dev/null && [ -x /lib/systemd/systemd-journald ]; then
    mkdir -p /run/systemd/journal
    rm -f /run/systemd/journal/socket
    /lib/systemd/systemd-journald >/dev/null 2>&1 &
    journald_pid=$!
    trap 'kill "$journald_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do
        [ -S /run/systemd/journal/socket ] && break
        sleep 0.1
    done
fi

# Suppressions cover only the RPC stack's own reports; see the files.
export TSAN_OPTIONS="suppressions=$(pwd)/test/sanitizers/tsan.supp halt_on_error=1 ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$(pwd)/test/sanitizers/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}"

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
