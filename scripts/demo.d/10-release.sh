#!/usr/bin/env bash
# A publisher sets up a hub, publishes two releases of an application, and a copy of the
# application installs them: all on this machine, the hub stand-in on loopback TLS.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo-common.sh
demo_workspace

say "A throwaway CA and a fixed address for the hub stand-in"
scripts/make-test-ca "$work/ca" >/dev/null
export SSL_CERT_FILE=$work/ca/ca.pem APPDATA=$work/publisher no_proxy=127.0.0.1
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
hub=https://127.0.0.1:$port
echo "CA: <demo>/ca/ca.pem, which signed the hub's certificate; navo trusts it through SSL_CERT_FILE"
echo "hub: $hub (a fixed port: admin.toml keeps this address)"

say "The publisher: admin init makes the admin token; the hub gets only its hash, then starts"
run admin init --hub "$hub" | tee "$work/init.json"
hash=$(sed -n 's/.*"adminHash": "\([0-9a-f]*\)".*/\1/p' "$work/init.json")
echo "\$ node hub/navo-server.mjs --home <demo>/hub --set-admin-hash ${hash:0:12}…"
node hub/navo-server.mjs --home "$work/hub" --set-admin-hash "$hash" | sed "s|$work|<demo>|g"
echo "\$ node hub/navo-server.mjs --home <demo>/hub --port $port --cert <demo>/ca/server.pem --key <demo>/ca/server-key.pem &"
node hub/navo-server.mjs --home "$work/hub" --port "$port" --cert "$work/ca/server.pem" --key "$work/ca/server-key.pem" \
  > "$work/hub.log" 2>&1 &
pids+=($!)
wait_line "$work/hub.log" listening
head -1 "$work/hub.log"

say "Register the application jov with a new signing key, and make its channel public"
run admin app-add jov | tee "$work/app.json"
pubkey=$(sed -n 's/.*"pubkey": "\([0-9a-f]*\)".*/\1/p' "$work/app.json")
run admin channel-public jov stable on

say "The publisher's copy of the application: navo.toml, a program and data that is never published"
pub=$work/jov-build
mkdir -p "$pub/bin" "$pub/data"
cat > "$pub/navo.toml" <<TOML
app = "jov"
channel = "stable"
pubkey = "$pubkey"
hub = "$hub"
exe = "bin/jov"

[[sync]]
space = "notes"
root = "data"
include = ["**"]
TOML
echo "navo.toml (shipped with the application; the pubkey is the one app-add printed, cut here):"
sed 's/\(pubkey = "[0-9a-f]\{12\}\)[0-9a-f]*"/\1…"/; s/^/  /' "$pub/navo.toml"
printf '#!/bin/sh\necho jov 1.0\n' > "$pub/bin/jov"
echo "release notes 1" > "$pub/README.txt"
echo "the publisher's own notes" > "$pub/data/private.txt"
run publish --dir "$pub" --version 1.0

say "A user's copy: only navo.toml, no key file, so it updates from the public channel"
user=$work/jov-user
mkdir -p "$user"
cp "$pub/navo.toml" "$user/"
run update --apply --dir "$user"
echo "installed files:"; (cd "$user" && find . -path ./.navo -prune -o -type f -print | sort)
"$user/bin/jov"

say "Release 2: a changed program, a new file, a removed file"
printf '#!/bin/sh\necho jov 2.0\n' > "$pub/bin/jov"
echo "new in 2" > "$pub/NEW.txt"
rm "$pub/README.txt"
run publish --dir "$pub" --version 2.0
run check --dir "$user"
run update --dir "$user"
run apply --dir "$user"
run status --dir "$user"
echo "installed files:"; (cd "$user" && find . -path ./.navo -prune -o -type f -print | sort)
"$user/bin/jov"
