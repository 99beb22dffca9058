#!/usr/bin/env bash
# The filter engine on the real lists of the Debian package webext-ublock-origin-chromium:
# what the lists hold, and a few requests checked against three of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
assets=/usr/share/chromium/extensions/ublock-origin/assets
lists=("$assets/thirdparties/easylist/easylist.txt" "$assets/thirdparties/easylist/easyprivacy.txt")
work=$(mktemp -d /tmp/sievra-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
. scripts/demo-common.sh

say "The lists: network rules, cosmetic rules, lines without a rule, and the cosmetic lines refused by kind"
build/bin/sievra-listcount "${lists[@]}" "$assets"/ublock/*.txt

if [ -x build/bin/sievra-bench ]; then
  say "Requests checked against easylist, easyprivacy and the privacy list"
  echo "(the last is a page opened from a social site: the privacy list removes its click id fbclid)"
  cat > "$work/requests.jsonl" <<'JSONL'
{"url":"https://www.example.com/","sourceUrl":"https://www.example.com/","type":"main_frame"}
{"url":"https://www.google-analytics.com/analytics.js","sourceUrl":"https://news.example.com/","type":"script"}
{"url":"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js","sourceUrl":"https://blog.example.org/","type":"script"}
{"url":"https://cdn.example.net/app.js","sourceUrl":"https://www.example.net/","type":"script"}
{"url":"https://www.example.com/page?fbclid=IwAR0x&id=7","sourceUrl":"https://social.example.net/","type":"main_frame"}
JSONL
  build/bin/sievra-bench --lists "${lists[@]}" "$assets/ublock/privacy.min.txt" --requests "$work/requests.jsonl" --out "$work/decisions.jsonl" \
    > "$work/summary.json"
  paste -d'\n' "$work/requests.jsonl" "$work/decisions.jsonl" | sed 's/^{"i"/   -> {"i"/'
  echo "summary:"; cat "$work/summary.json"
fi
