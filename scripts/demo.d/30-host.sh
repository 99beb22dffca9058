#!/usr/bin/env bash
# The library as its host application sees it: the resource directory made from the
# installed lists and resources, loaded through the C interface, with a few requests,
# registrable domains and one host's page script.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo-common.sh

[ -x build/bin/sievra-demo-host ] || exit 0
say "The resource directory, made by tools/sievra-update.mjs from the installed package"
node tools/sievra-update.mjs build/sievra-resources
say "A host program using libjov_sievra.so"
build/bin/sievra-demo-host build/sievra-resources
