# Sourced by the demo's parts (scripts/demo.d/*.sh), after they change to the repository's
# root. Gives say, demo_workspace, run, wait_line and standin_with_vault.

# A heading; bold only on a terminal, so a log of the demo holds no escape codes.
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi
# Sets NAVO and work (a new temporary folder); at exit the processes in pids (the hub's and
# others the part starts) are stopped and work is removed, unless NAVO_DEMO_KEEP is set.
demo_workspace() {
  NAVO=$PWD/build/bin/navo
  work=$(mktemp -d /tmp/navo-demo.XXXXXX)
  pids=()
  [ -n "${NAVO_DEMO_KEEP:-}" ] || trap demo_cleanup EXIT
}
demo_cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
# Shows a command, runs it, and prints its JSON answer.
run() { printf '$ navo %s\n' "$*" | sed "s|$work|<demo>|g"; "$NAVO" "$@" | sed "s|$work|<demo>|g"; }
# wait_line FILE PATTERN [SECONDS]: waits up to SECONDS (10) for a line matching PATTERN.
wait_line() {
  local tries=$((${3:-10} * 10))
  for _ in $(seq "$tries"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Starts the hub stand-in on loopback TLS with a throwaway CA, registers the application
# jov and makes the vault "family", whose key it writes to $work/navo.key. Sets hub and
# pubkey; the hub's process goes into pids.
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
  pids+=($!)
  wait_line "$work/hub.log" listening
  echo "hub stand-in: $hub, its certificate from a throwaway CA (<demo>/ca/ca.pem, trusted through SSL_CERT_FILE)"
  pubkey=$("$NAVO" admin app-add jov | sed -n 's/.*"pubkey": "\([0-9a-f]*\)".*/\1/p')
  run admin vault-add family --out "$work/navo.key"
}
