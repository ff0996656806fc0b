#!/bin/sh
# The Debian package under a real systemd. Boots a throw-away container
# (systemd-nspawn on an overlay over a cached minbase root file system),
# installs the package there and checks it at run time, each check printed
# PASS or FAIL with its evidence: install, the operator's walk (-check of
# the installed file, a unit drop-in with __ names, /readyz and /metrics,
# the broker away and back, SIGHUP by reload and stray), start and
# readiness, entries
# reaching the development broker (run inside the container), the
# service's own log, the sandbox, the watchdog, restarts, the delivery
# mode's resume point, stop, exposure, upgrade, remove and purge. The host
# never gets the package. Everything is torn down at the end, also when
# interrupted.
#
# Usage: scripts/system-check.sh BUILD_DIR
#   BUILD_DIR  configured with the /usr prefix, kelm-bot and
#              kelm-link-devbroker built
# Environment:
#   KELM_SYSTEM_CACHE  where root file systems are kept between runs
#                      (default /var/cache/kelm-bot-system)
set -eu
build="$(cd "$1" && pwd)"
cache="${KELM_SYSTEM_CACHE:-/var/cache/kelm-bot-system}"
started_at="$(date +%s)"
name="kelm-system-$$"
run=""
nspawn_pid=""
leader=""
cgroups=""
checks=0
failures=0

pass() { checks=$((checks + 1)); echo "PASS $1: $2"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL $1: $2"; }
# verdict NAME EVIDENCE CONDITION...: PASS when the condition command holds.
verdict() {
    check_name="$1" evidence="$2"
    shift 2
    if "$@"; then pass "$check_name" "$evidence"; else fail "$check_name" "$evidence"; fi
}
die() { echo "system check: $*" >&2; exit 1; }

# Runs a command inside the container, in all of its namespaces.
ct() { nsenter -t "$leader" --all -- "$@"; }
# Polls a command every 0.1 s until it succeeds or seconds pass.
wait_for() {
    limit="$1"
    shift
    deadline=$(($(date +%s) + limit))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
show() { ct systemctl show -p "$2" --value "$1"; }

teardown() {
    status=$?
    trap - EXIT INT TERM
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true  # a clean shut-down of the container
        for _ in $(seq 200); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        # The container's processes, should any outlive nspawn.
        for cg in $cgroups; do
            [ -d "$cg" ] && find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        done
        sleep 0.2
    fi
    if [ -n "$run" ]; then
        mountpoint -q "$run/root" && { umount "$run/root" 2>/dev/null || umount -l "$run/root"; }
        rm -rf "$run"
    fi
    for cg in $cgroups; do
        [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
        [ -d "$cg" ] && echo "system check: cgroup $cg could not be removed" >&2
    done
    rm -rf "/run/systemd/nspawn/propagate/$name"
    exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" -eq 0 ] || die "needs root (overlay mounts, cgroups, systemd-nspawn)"
for tool in systemd-nspawn mmdebstrap nsenter openssl dpkg-deb cpack; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

# The host's own kelm-bot, if any, is left alone: noted here, compared at
# the end.
host_state() {
    dpkg-query -W -f='${Status} ${Version}' kelm-bot 2>/dev/null || echo "not installed"
    ls -la --time-style=+%s /etc/kelm-bot /var/lib/private/kelm-bot 2>/dev/null || true
}
host_before="$(host_state)"

# The package, and the same package at a higher version for the upgrade.
(cd "$build" && rm -f kelm-bot_*.deb && cpack -G DEB >/dev/null)
deb="$(ls "$build"/kelm-bot_*_*.deb)"
version="$(dpkg-deb -f "$deb" Version)"
run="$(mktemp -d /var/tmp/kelm-system.XXXXXX)"
mkdir -p "$run/upgrade/pkg" "$run/upper" "$run/work" "$run/root"
dpkg-deb -R "$deb" "$run/upgrade/pkg"
sed -i "s/^Version: .*/Version: $version+system1/" "$run/upgrade/pkg/DEBIAN/control"
dpkg-deb -b "$run/upgrade/pkg" "$run/upgrade/kelm-bot-upgrade.deb" >/dev/null

# The root file system: minbase, systemd, and what the package depends on
# (the container has no network), made once per package list.
suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
packages="systemd,$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/ //g')"
key="$(echo "$suite $packages" | sha256sum | cut -c1-16)"
rootfs="$cache/rootfs-$key"
if [ ! -d "$rootfs" ]; then
    sources=/etc/apt/sources.list.d/debian.sources
    [ -f "$sources" ] || sources=/etc/apt/sources.list
    echo "root file system: making $rootfs ($suite, minbase + $packages)"
    mkdir -p "$cache"
    rm -rf "$rootfs.partial"
    made_at="$(now)"
    mmdebstrap --quiet --variant=minbase --include="$packages" "$suite" "$rootfs.partial" "$sources" ||
        die "mmdebstrap failed"
    mv "$rootfs.partial" "$rootfs"
    echo "root file system: made in $(elapsed "$made_at" "$(now)") s, $(du -sh "$rootfs" | cut -f1)"
else
    echo "root file system: cached $rootfs"
fi
mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$run/upper,workdir=$run/work" "$run/root"

# What the container needs: both packages, the broker, a CA and the
# broker's certificate.
kit="$run/root/root/kit"
mkdir -p "$kit"
cp "$deb" "$kit/kelm-bot.deb"
cp "$run/upgrade/kelm-bot-upgrade.deb" "$kit/kelm-bot-upgrade.deb"
cp "$build/kelm-link-devbroker" "$kit/"
(
    cd "$kit"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=kelm-bot system check CA" -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
        -keyout broker.key -out broker.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >broker.ext
    openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile broker.ext -out broker.pem 2>/dev/null
)

# Boot, from a cgroup of this run's own in each hierarchy nspawn uses.
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
    if [ -f "$hierarchy/cgroup.procs" ]; then
        mkdir "$hierarchy/$name"
        cgroups="$cgroups $hierarchy/$name"
    fi
done
boot_at="$(now)"
# shellcheck disable=SC2016
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 sh -c 'for cg in $1; do echo $$ > "$cg/cgroup.procs"; done; shift
    exec systemd-nspawn "$@"' boot "$cgroups" --register=no --keep-unit -b --private-network -q \
    -D "$run/root" -M "$name" >"$run/console.log" 2>&1 &
nspawn_pid=$!
# The container's init: the child of nspawn that is PID 1 in its own
# namespace (nspawn's intermediate children come and go first).
find_leader() {
    for child in $(pgrep -P "$nspawn_pid"); do
        if grep -Eq '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$child/status" 2>/dev/null; then
            leader="$child"
            return 0
        fi
    done
    return 1
}
wait_for 30 find_leader || die "the container did not start: $(tail -n 5 "$run/console.log")"
booted() { state="$(ct systemctl is-system-running 2>/dev/null)"; [ "$state" = running ] || [ "$state" = degraded ]; }
wait_for 60 booted || die "the container did not boot: $(ct systemctl is-system-running 2>&1)"
echo "container: booted to $(ct systemctl is-system-running) in $(elapsed "$boot_at" "$(now)") s"

record=/root/kit/received
count() { ct sh -c "grep -c -F -- '$1' $record 2>/dev/null || true"; }
arrived() { [ "$(count "$1")" -ge "${2:-1}" ]; }
start_broker() {
    ct systemd-run -q --unit=kelm-broker -p Restart=no /root/kit/kelm-link-devbroker --cert /root/kit/broker.pem \
        --key /root/kit/broker.key --listen 127.0.0.1:8443 --record "$record"
    wait_for 20 ct bash -c 'echo > /dev/tcp/127.0.0.1/8443' || die "the broker did not start"
}
configure() {  # configure EXTRA_LOG_SETTINGS
    cat >"$run/root/etc/kelm-bot/config.yaml" <<EOF
kelm_link_client:
  host: 127.0.0.1
  port: 8443
  tls: {ca_file: /etc/kelm-bot-ca.pem}
uploader:
  log:
    upload_topic: journal
    journal: {since: -1s}
    window: {max_batch: 1000}
$1
EOF
}
main_pid() { show kelm-bot MainPID; }
restarts() { show kelm-bot NRestarts; }
# Each "MESSAGE":"PREFIX i" in the record: how many distinct, how many in all.
tally() {
    ct sh -c "grep -o '\"MESSAGE\":\"$1 [0-9]*\"' $record | sort | uniq -c" |
        awk '{ distinct++; all += $1 } END { printf "%d %d\n", distinct, all }'
}
write_entries() {  # write_entries PREFIX COUNT
    ct sh -c "i=1; while [ \$i -le $2 ]; do logger -t kelmsys \"$1 \$i\"; i=\$((i + 1)); done"
}

# --- install
ct dpkg -i /root/kit/kelm-bot.deb >/dev/null
enabled="$(ct systemctl is-enabled kelm-bot 2>&1 || true)"
active="$(ct systemctl is-active kelm-bot 2>&1 || true)"
verdict install "is-enabled: $enabled, is-active: $active" test "$enabled" = disabled -a "$active" = inactive
man_present="$(ct sh -c 'command -v man || echo "no man"')"
verify_out="$(ct systemd-analyze verify --man=no kelm-bot.service 2>&1 || echo "exit status $?")"
verdict verify "systemd-analyze verify --man=no (man: $man_present): ${verify_out:-clean}" test -z "$verify_out"

# --- the operator's walk: the installed settings, checked, then run as
# shipped with values set by a unit drop-in in the __ form
# Outside /etc/kelm-bot: a purge leaves files the operator added there.
cp "$kit/ca.pem" "$run/root/etc/kelm-bot-ca.pem"
chmod 0644 "$run/root/etc/kelm-bot-ca.pem"
if checked="$(ct env KELM_KELM_LINK_CLIENT__HOST=127.0.0.1 SSL_CERT_FILE=/etc/kelm-bot-ca.pem \
    kelm-bot -check 2>/dev/null)"; then check_status=0; else check_status=$?; fi
verdict check "kelm-bot -check on the installed file: exit $check_status, $(echo "$checked" | tail -n 1)" \
    test "$check_status" -eq 0
dropins="$run/root/etc/systemd/system/kelm-bot.service.d"
mkdir -p "$dropins"
printf '[Service]\nEnvironment=KELM_KELM_LINK_CLIENT__HOST=127.0.0.1\nEnvironment=SSL_CERT_FILE=/etc/kelm-bot-ca.pem\nEnvironment=KELM_UPLOADER__LOG__UPLOAD_TOPIC=walk\n' \
    >"$dropins/walk.conf"
ct systemctl daemon-reload
start_broker
ct systemctl start kelm-bot
walk="walk$$x$(date +%s)"
ct logger -t kelmsys "$walk"
on_walk_topic() { ct grep -q '^walk{' "$record"; }
if wait_for 20 arrived "$walk" && on_walk_topic; then
    pass drop-in "Environment=KELM_UPLOADER__LOG__UPLOAD_TOPIC=walk (a drop-in): the entry arrived on topic walk"
else
    fail drop-in "entry at the broker: $(count "$walk"); on topic walk: $(ct grep -c '^walk{' "$record" || true)"
fi
# Plain HTTP with bash alone: the container has no curl.
http_get() { ct bash -c "exec 3<>/dev/tcp/127.0.0.1/9464 && printf 'GET $1 HTTP/1.0\r\n\r\n' >&3 && cat <&3"; }
ready_answer="$(http_get /readyz | tr -d '\r' | sed -n '1p;$p' | tr '\n' ' ')"
read_total="$(http_get /metrics | grep '^kelm_bot_journal_entries_read_total' || true)"
probes_ok() { echo "$ready_answer" | grep -q '200 OK.*ready' && [ -n "$read_total" ]; }
verdict probes "/readyz: $ready_answer; /metrics: $read_total" probes_ok
# The broker away: the gauge KelmBotBrokerAway watches is set.
ct systemctl stop kelm-broker
ct logger -t kelmsys "away $walk"
failing_since() { http_get /metrics | awk '/^kelm_bot_publishing_failing_since_timestamp_seconds/ { print $2 }'; }
failing() { [ "$(failing_since)" != 0 ] && [ -n "$(failing_since)" ]; }
wait_for 30 failing || true
away_metric="$(failing_since)"
ct systemctl reset-failed kelm-broker 2>/dev/null || true
start_broker
away_ok() { [ -n "$away_metric" ] && [ "$away_metric" != 0 ] && wait_for 30 arrived "away $walk"; }
verdict broker-away "kelm_bot_publishing_failing_since_timestamp_seconds $away_metric while the broker was stopped; the held entry arrived after its return" \
    away_ok
# SIGHUP, from systemctl reload and stray: the same process runs on.
pid="$(main_pid)"
ct systemctl reload kelm-bot || true
ct sh -c "kill -HUP $pid"
sleep 1
reloads="$(ct journalctl -q --namespace=kelm-bot -u kelm-bot | grep -c 'reload: TLS files read again' || true)"
verdict sighup "systemctl reload and a stray kill -HUP: $reloads reload lines, $(show kelm-bot ActiveState) as $(main_pid) (was $pid)" \
    test "$reloads" -ge 2 -a "$(main_pid)" = "$pid" -a "$(show kelm-bot ActiveState)" = active
ct systemctl stop kelm-bot
rm -f "$dropins/walk.conf"
ct systemctl daemon-reload

# --- start: enable --now, readiness
configure ""
started="$(now)"
ct systemctl enable --now kelm-bot >/dev/null 2>&1
took="$(elapsed "$started" "$(now)")"
state="$(show kelm-bot ActiveState)/$(show kelm-bot SubState)"
verdict start "enable --now returned after $took s (Type=notify: after READY=1), $state" test "$state" = active/running

# --- journal entries reach the broker
marker="m$$x$(date +%s)"
ct logger -t kelmsys "logger $marker"
ct sh -c "echo 'systemd-cat $marker' | systemd-cat -t kelmsys"
sent_at="$(now)"
if wait_for 20 arrived "logger $marker" && wait_for 20 arrived "systemd-cat $marker"; then
    pass entries "logger and systemd-cat entries at the broker within $(elapsed "$sent_at" "$(now)") s"
else
    fail entries "logger: $(count "logger $marker"), systemd-cat: $(count "systemd-cat $marker") at the broker"
fi

# --- its own log stays in its namespace, and does not feed on itself
own="$(ct journalctl -q --namespace=kelm-bot _SYSTEMD_UNIT=kelm-bot.service | wc -l)"
default="$(ct journalctl -q _SYSTEMD_UNIT=kelm-bot.service | wc -l)"
before="$(ct sh -c "wc -l < $record")"
sleep 3
after="$(ct sh -c "wc -l < $record")"
verdict own-log "$own lines in namespace kelm-bot, $default in the default journal; $((after - before)) messages in 3 quiet s" \
    test "$own" -gt 0 -a "$default" -eq 0 -a $((after - before)) -le 2

# --- sandbox: as the service's user, in its mount namespace
pid="$(main_pid)"
uid="$(ct stat -c %u "/proc/$pid")"
gid="$(ct stat -c %g "/proc/$pid")"
writable=""
for dir in /var/lib/kelm-bot /etc/kelm-bot /usr/bin /var/log/journal /var/lib /root /home /run /var/tmp /tmp; do
    if ct nsenter -t "$pid" -m -S "$uid" -G "$gid" -- sh -c "touch $dir/.kelm-probe && rm $dir/.kelm-probe" \
        2>/dev/null; then
        writable="$writable $dir"
    fi
done
verdict sandbox "journal read (entries arrived); uid $uid writes:${writable:- nothing} (/tmp, /var/tmp private)" \
    test "$writable" = " /var/lib/kelm-bot /var/tmp /tmp"

# --- exposure at run time
exposure="$(ct systemd-analyze security --no-pager kelm-bot.service 2>/dev/null | tail -n 1)"
exposure_ok() { ct systemd-analyze security --threshold=20 kelm-bot.service >/dev/null 2>&1; }
verdict security "$exposure" exposure_ok

# --- watchdog: a stopped process is restarted (WatchdogSec shortened to 3 s)
mkdir -p "$run/root/etc/systemd/system/kelm-bot.service.d"
printf '[Service]\nWatchdogSec=3s\n' >"$run/root/etc/systemd/system/kelm-bot.service.d/watchdog.conf"
ct systemctl daemon-reload
ct systemctl restart kelm-bot
pid="$(main_pid)" before="$(restarts)"
stopped_at="$(now)"
ct sh -c "kill -STOP $pid"
restarted() { [ "$(restarts)" -gt "$before" ] && [ "$(show kelm-bot ActiveState)" = active ]; }
if wait_for 60 restarted; then
    said="$(ct journalctl -q -u kelm-bot --since=-2min | grep -o 'Watchdog timeout[^!]*!' | tail -n 1)"
    verdict watchdog "'$said', running again as $(main_pid) after $(elapsed "$stopped_at" "$(now)") s" \
        test -n "$said" -a "$(main_pid)" != "$pid"
else
    fail watchdog "not restarted within 60 s of kill -STOP $pid: $(show kelm-bot ActiveState)"
fi

# --- kill -9: restarted after RestartSec
pid="$(main_pid)" before="$(restarts)"
killed_at="$(now)"
ct sh -c "kill -KILL $pid"
if wait_for 30 restarted; then
    pass kill-9 "running again as $(main_pid) $(elapsed "$killed_at" "$(now)") s after kill -9 $pid (RestartSec=5s)"
else
    fail kill-9 "not restarted within 30 s of kill -9 $pid: $(show kelm-bot ActiveState)"
fi

# --- the delivery mode's resume point across restart and kill -9
configure "    delivery: {state_file: /var/lib/kelm-bot/cursor}"
ct systemctl restart kelm-bot
write_entries "before-$marker" 300
all_arrived() { [ "$(tally "$1" | cut -d' ' -f1)" -eq "$2" ]; }
wait_for 60 all_arrived "before-$marker" 300 || true
ct systemctl restart kelm-bot
write_entries "after-$marker" 300
wait_for 60 all_arrived "after-$marker" 300 || true
set -- $(tally "before-$marker") $(tally "after-$marker")
verdict resume-restart "systemctl restart between two runs of 300 entries: $1 + $3 distinct arrived, $(($2 + $4 - $1 - $3)) repeats" \
    test "$1" -eq 300 -a "$3" -eq 300 -a "$2" -eq 300 -a "$4" -eq 300
state_file_kept="$(ct sh -c 'ls /var/lib/private/kelm-bot/cursor 2>&1')"
ct sh -c "i=1; while [ \$i -le 2000 ]; do logger -t kelmsys \"kill-$marker \$i\"; i=\$((i + 1)); done" &
writer=$!
wait_for 30 arrived "kill-$marker 500\"" || true
ct sh -c "kill -KILL $(main_pid)"
wait "$writer"
wait_for 90 all_arrived "kill-$marker" 2000 || true
set -- $(tally "kill-$marker")
verdict resume-kill "kill -9 while 2000 entries were written: $1 distinct arrived, $(($2 - $1)) repeats (state: $state_file_kept)" \
    test "$1" -eq 2000

# --- stop with the broker down
ct systemctl stop kelm-broker
stopping_at="$(now)"
if ct systemctl stop kelm-bot; then stop_status=0; else stop_status=$?; fi
verdict stop "systemctl stop with the broker down: exit $stop_status after $(elapsed "$stopping_at" "$(now)") s" \
    test "$stop_status" -eq 0

# --- upgrade: the running binary is the new one
ct systemctl reset-failed kelm-broker 2>/dev/null || true
start_broker
ct systemctl start kelm-bot
old_pid="$(main_pid)"
ct dpkg -i /root/kit/kelm-bot-upgrade.deb >/dev/null
new_pid="$(main_pid)"
exe="$(ct readlink "/proc/$new_pid/exe" || true)"
installed="$(ct dpkg-query -W -f='${Version}' kelm-bot)"
verdict upgrade "$version -> $installed: main process $old_pid -> $new_pid running $exe" \
    test "$new_pid" != "$old_pid" -a "$exe" = /usr/bin/kelm-bot -a "$installed" = "$version+system1"

# --- remove: stopped, configuration and state kept
ct dpkg -r kelm-bot >/dev/null
active="$(ct systemctl is-active kelm-bot 2>&1 || true)"
kept="$(ct sh -c 'ls /etc/kelm-bot/config.yaml /var/lib/private/kelm-bot/cursor 2>&1' | tr '\n' ' ')"
verdict remove "is-active: $active; kept: $kept" \
    ct test "$active" = inactive -a -f /etc/kelm-bot/config.yaml -a -f /var/lib/private/kelm-bot/cursor

# --- purge: disabled, configuration and state gone; a new install is disabled
ct dpkg -P kelm-bot >/dev/null
left="$(ct sh -c 'ls -d /etc/kelm-bot /var/lib/private/kelm-bot /var/lib/kelm-bot /etc/systemd/system/*.wants/kelm-bot.service 2>/dev/null' | tr '\n' ' ')"
ct dpkg -i /root/kit/kelm-bot.deb >/dev/null
enabled="$(ct systemctl is-enabled kelm-bot 2>&1 || true)"
verdict purge "left behind: ${left:-nothing}; installed again: $enabled" test -z "$left" -a "$enabled" = disabled

# --- the host
host_after="$(host_state)"
verdict host "the host's kelm-bot is as it was ($(echo "$host_before" | head -n 1))" test "$host_before" = "$host_after"

echo "system: $checks checks, $failures failed, $(($(date +%s) - started_at)) s"
[ "$failures" -eq 0 ]
