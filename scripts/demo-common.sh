# Sourced by the demo's parts (scripts/demo.d/*.sh), after they change to the repository's
# root (and, for run and standin_with_vault, set NAVO and work). Gives say, run and
# wait_line, and standin_with_vault.

# A heading; bold only on a terminal, so a log of the demo holds no escape codes.
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi
# Shows a command, runs it, and prints its JSON answer.
run() { printf '$ navo %s\n' "$*" | sed "s|$work|<demo>|g"; "$NAVO" "$@" | sed "s|$work|<demo>|g"; }
# wait_line FILE PATTERN [SECONDS]: waits up to SECONDS (10) for a line matching PATTERN.
wait_line() {
  local tries=$((${3:-10} * 10))
  for _ in $(seq "$tries"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Starts the hub stand-in on loopback TLS with a throwaway CA, registers the application
# jov and makes the vault "family", whose key it writes to $work/navo.key. Sets hub,
# hub_pid (for the part's clean-up) and pubkey.
standin_with_vault() {
  scripts/make-test-ca "$work/ca" >/dev/null
  export SSL_CERT_FILE=$work/ca/ca.pem APPDATA=$work/publisher no_proxy=127.0.0.1
  local port hash
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  hub=https://127.0.0.1:$port
  hash=$("$NAVO" admin init --hub "$hub" | sed -n 's/.*"adminHash": "\([0-9a-f]*\)".*/\1/p')
  node hub/navo-server.mjs --home "$work/hub" --set-admin-hash "$hash" >/dev/null
  node hub/navo-server.mjs --home "$work/hub" --port "$port" --cert "$work/ca/server.pem" \
    --key "$work/ca/server-key.pem" > "$work/hub.log" 2>&1 &
  hub_pid=$!
  wait_line "$work/hub.log" listening
  echo "hub stand-in: $hub, its certificate from a throwaway CA (<demo>/ca/ca.pem, trusted through SSL_CERT_FILE)"
  pubkey=$("$NAVO" admin app-add jov | sed -n 's/.*"pubkey": "\([0-9a-f]*\)".*/\1/p')
  run admin vault-add family --out "$work/navo.key"
}
