# Sourced by the benchmark scripts that drive the real navo against the hub stand-in on
# loopback. Needs src (the source folder), build (the build folder) and BENCH_NAME set.
# Gives: work (a temporary folder, removed on exit with the stand-in stopped), navo, port
# (the running stand-in's), start_hub PORT, and SSL_CERT_FILE, APPDATA and no_proxy
# exported; the stand-in's admin token is made with "navo admin init".
work=$(mktemp -d "${TMPDIR:-/tmp}/$BENCH_NAME-XXXXXX")
hubpid=""
cleanup() {
  [ -z "$hubpid" ] || kill "$hubpid" 2>/dev/null || true
  [ -z "$hubpid" ] || wait "$hubpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$src/scripts/make-test-ca" "$work/ca" >/dev/null
export SSL_CERT_FILE=$work/ca/ca.pem APPDATA=$work/appdata no_proxy=127.0.0.1
navo=$build/bin/navo

start_hub() {  # start_hub PORT: runs the stand-in, sets hubpid and port
  node "$src/hub/navo-server.mjs" --home "$work/home" --port "$1" --cert "$work/ca/server.pem" \
    --key "$work/ca/server-key.pem" >"$work/hub.out" &
  hubpid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/hub.out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$work/hub.out" | head -1)
}
start_hub 0
hash=$("$navo" admin init --hub "https://127.0.0.1:$port" | sed -n 's/.*"adminHash": "\([0-9a-f]*\)".*/\1/p')
node "$src/hub/navo-server.mjs" --home "$work/home" --set-admin-hash "$hash" >/dev/null
kill "$hubpid"; wait "$hubpid" 2>/dev/null || true
start_hub "$port"
