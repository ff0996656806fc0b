#!/bin/sh
# Installs what is missing, builds kelm-bot and runs it with the example
# configuration until Ctrl-C.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target kelm-bot
exec ./build/kelm-bot -cp examples -cn config
