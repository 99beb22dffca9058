#!/bin/sh
# The data the host-side tests read: a resource directory from the update tool, and the
# peers' request corpus (the 200,000 requests their harness generates), when the
# harness is there.
#   make-test-data.sh SOURCE_DIR RESOURCE_DIR REQUESTS_FILE PEERS_HARNESS_DIR
set -eu
src=$1 resources=$2 requests=$3 peers=$4
node "$src/tools/sievra-update.mjs" "$resources" >/dev/null
if [ ! -s "$requests" ] && [ -f "$peers/gen-requests.mjs" ]; then
  node "$peers/gen-requests.mjs" --assets /usr/share/chromium/extensions/ublock-origin/assets \
    --out "$requests.tmp" >/dev/null
  mv "$requests.tmp" "$requests"
fi
