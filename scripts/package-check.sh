#!/bin/sh
# Builds the Debian package and checks it as files: what "cmake --install"
# lays out under a DESTDIR (and that a second install keeps an edited
# configuration), the offline exposure score of the unit, and lintian
# without errors or warnings. It never installs anything on this machine:
# installing, running, upgrading and purging are checked in a container
# under a real systemd (scripts/system-check.sh).
# Usage: scripts/package-check.sh BUILD_DIR   (configured with /usr prefix)
set -eu
build="$1"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

fail() { echo "package check: $*" >&2; exit 1; }

DESTDIR="$stage" cmake --install "$build" >/dev/null
for f in usr/bin/kelm-bot lib/systemd/system/kelm-bot.service etc/kelm-bot/config.yaml \
         usr/share/man/man8/kelm-bot.8.gz usr/share/doc/kelm-bot/copyright usr/share/doc/kelm-bot/changelog.gz; do
    [ -f "$stage/$f" ] || fail "cmake --install did not lay out /$f"
done
echo "# edited by the operator" > "$stage/etc/kelm-bot/config.yaml"
DESTDIR="$stage" cmake --install "$build" >/dev/null
grep -q "edited by the operator" "$stage/etc/kelm-bot/config.yaml" || fail "a second install replaced the configuration"
echo "cmake --install: files laid out; an edited configuration is kept"
unit="$stage/lib/systemd/system/kelm-bot.service"
systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -n 1
systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1 || fail "exposure above 2.0"

(cd "$build" && rm -f kelm-bot_*.deb && cpack -G DEB >/dev/null)
deb="$(ls "$build"/kelm-bot_*_*.deb)"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
echo "depends: $(dpkg-deb -f "$deb" Depends)"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"

echo "package: files, exposure and lintian clean"
