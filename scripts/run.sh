#!/bin/sh
# Installs what is missing, builds kelm-bot and the development broker, makes
# a throwaway CA and broker certificate, starts the broker and kelm-bot on
# this machine's journal (or on a small sample journal directory when the
# machine's journal cannot be read) in the delivery mode, as the installed
# settings run it, and shows the entries arriving at the broker until
# Ctrl-C.
#
#   KELM_DEMO_DIR   working directory (default /tmp/kelm-bot-demo)
#   KELM_DEMO_PORT  broker port on 127.0.0.1 (default 8443)
#   KELM_DEMO_MTLS  1: the broker requires a client certificate, and
#                   kelm-bot presents one (kelm_link_client.tls)
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"

./scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target kelm-bot kelm-link-devbroker

demo="${KELM_DEMO_DIR:-/tmp/kelm-bot-demo}"
port="${KELM_DEMO_PORT:-8443}"
mkdir -p "$demo"
cd "$demo"

if [ ! -f broker.pem ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
        -subj "/CN=kelm-bot demo CA" -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=localhost" -keyout broker.key -out broker.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > broker.ext
    openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
        -extfile broker.ext -out broker.pem 2>/dev/null
fi

mtls="${KELM_DEMO_MTLS:-0}"
if [ "$mtls" = 1 ] && [ ! -f client.pem ]; then
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=kelm-bot demo client" -keyout client.key -out client.csr 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\n' > client.ext
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
        -extfile client.ext -out client.pem 2>/dev/null
fi

# The machine's journal when it holds readable entries, else a sample.
if journalctl -q -n 1 >/dev/null 2>&1 && [ -n "$(journalctl -q -n 1 2>/dev/null)" ]; then
    journal_path=""
    echo "following this machine's journal (the last 10 entries, then new ones)"
else
    journal_path="$demo/sample"
    rm -rf "$journal_path"
    mkdir -p "$journal_path"
    now="$(date +%s)000000"
    for i in 1 2 3 4 5; do
        printf '__REALTIME_TIMESTAMP=%s\n_HOSTNAME=demo\nPRIORITY=6\nSYSLOG_IDENTIFIER=demo\nMESSAGE=sample entry %s\n\n' \
            "$((now + i))" "$i"
    done | /lib/systemd/systemd-journal-remote -o "$journal_path/sample.journal" - 2>/dev/null
    echo "no readable machine journal: following the sample journal in $journal_path"
    echo "(append to it with /lib/systemd/systemd-journal-remote -o $journal_path/sample.journal -)"
fi

if [ "$mtls" = 1 ]; then
    tls_section="  tls: {ca_file: $demo/ca.pem, cert_file: $demo/client.pem, key_file: $demo/client.key}"
    broker_tls="--client-ca $demo/ca.pem"
    echo "the broker requires a client certificate; kelm-bot presents $demo/client.pem"
else
    tls_section=""
    broker_tls=""
fi

cat > config.yaml <<CONFIG
kelm_link_client:
  host: localhost
  port: $port
$tls_section
uploader:
  log:
    upload_topic: journal
    journal:
      path: "$journal_path"
      num_from_tail: 10
    window:
      max_batch: 16
    delivery:
      state_file: $demo/cursor
      batch_bytes: 65536
CONFIG

# shellcheck disable=SC2086
"$root/build/kelm-link-devbroker" --listen "127.0.0.1:$port" --cert broker.pem --key broker.key --print --entries \
    $broker_tls &
broker=$!
SSL_CERT_FILE="$demo/ca.pem" "$root/build/kelm-bot" -cp "$demo" 2> kelm-bot.log &
bot=$!
trap 'kill "$bot" "$broker" 2>/dev/null || true; wait 2>/dev/null || true' INT TERM EXIT
echo "kelm-bot runs (log: $demo/kelm-bot.log); messages arriving at the broker follow. Ctrl-C stops."
wait "$bot"
