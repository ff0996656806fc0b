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
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
