#!/bin/sh
# Installs what is missing, builds kelm-bot and its tests, and runs them:
#   scripts/test.sh                 every suite below, in this order
#   scripts/test.sh plain address   only the named suites
# Suites:
#   format   the tree is formatted as .clang-format says, and every include
#            keeps ARCHITECTURE.md's floors (scripts/check-floors.py)
#   plain    the normal build, in build/
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, in build-address/
#   thread   ThreadSanitizer, in build-thread/
#   fuzz     each libFuzzer target for a few seconds (clang 16), in build-fuzz/
#            (KELM_FUZZ_SECONDS, default 10)
#   package  the Debian package, in build-package/: install layout, offline
#            exposure, lintian
#   system   that package under a real systemd in a throw-away container:
#            install, start, watchdog, sandbox, resume point, upgrade,
#            remove, purge (scripts/system-check.sh; needs root)
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"

./scripts/install-deps.sh --test

suites="${*:-format plain address thread fuzz package system}"
jobs="$(nproc)"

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
# ignore_noninstrumented_modules: memcpy and the like called from the
# uninstrumented RPC libraries are not checked. Their reports would all be
# suppressed anyway, and matching each against the suppressions costs a
# symbolised stack: a one-mebibyte message took tens of seconds, long enough
# for the connection's keepalive to give up.
export TSAN_OPTIONS="suppressions=$root/test/sanitizers/tsan.supp ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/test/sanitizers/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

run_suite() {
    name="$1"
    shift
    echo "=== $name: configure and build"
    cmake -S "$root" -B "$root/build$suffix" -DKELM_WERROR=ON "$@" >/dev/null
    cmake --build "$root/build$suffix" -j "$jobs"
    echo "=== $name: test"
    (cd "$root/build$suffix" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900)
}

# The installable build (no tests, /usr prefix) that the package and system
# suites check, in build-package/.
build_package() {
    echo "=== $1: configure and build"
    cmake -S "$root" -B "$root/build-package" -DKELM_WERROR=ON -DKELM_SANITIZE= -DKELM_BUILD_TESTS=OFF \
        -DKELM_BUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$root/build-package" -j "$jobs"
    echo "=== $1: check"
}

for suite in $suites; do
    case "$suite" in
        format)
            echo "=== format: check"
            # shellcheck disable=SC2046
            clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h')
            echo "=== format: includes against ARCHITECTURE.md's floors"
            ./scripts/check-floors.py ;;
        plain)
            suffix=""
            run_suite plain -DKELM_SANITIZE= ;;
        address)
            suffix="-address"
            run_suite address -DKELM_SANITIZE=address -DKELM_BUILD_BENCHMARKS=OFF ;;
        thread)
            suffix="-thread"
            run_suite thread -DKELM_SANITIZE=thread -DKELM_BUILD_BENCHMARKS=OFF ;;
        fuzz)
            suffix="-fuzz"
            run_suite fuzz -DKELM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
                -DKELM_FUZZ_SECONDS="${KELM_FUZZ_SECONDS:-10}" ;;
        package)
            build_package package
            ./scripts/package-check.sh "$root/build-package" ;;
        system)
            build_package system
            ./scripts/system-check.sh "$root/build-package" ;;
        *) echo "unknown suite: $suite" >&2; exit 2 ;;
    esac
done
echo "=== all suites passed: $suites"
