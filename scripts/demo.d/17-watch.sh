#!/usr/bin/env bash
# A live space following along: two copies of an application run at once, each with
# `navo watch` beside it (started by the application, here the test stand-in navo-fakeapp).
# A file saved in one copy is pushed once it settles; the other copy's watch hears of the
# commit through the relay, fetches it into its live cache and signals the application,
# which takes it in with `navo sync --live`.
set -euo pipefail
cd "$(dirname "$0")/../.."
FAKEAPP=$PWD/build/tests/navo-fakeapp
[ -x "$FAKEAPP" ] || { echo "(live sync part skipped: build/tests/navo-fakeapp is not built)"; exit 0; }

. scripts/demo-common.sh
demo_workspace
# The event lines of the copy's watch, as the application received them.
watch_lines() { sed -n 's/^{"event":"watch","line":"\(.*\)"}$/\1/p' "$work/$1.out" | sed 's/\\u000d//g; s/\\"/"/g'; }

say "Live sync: a hub stand-in, a vault, and two copies of jov with the live space notes"
standin_with_vault
for copy in laptop desktop; do
  mkdir -p "$work/$copy"
  printf 'app = "jov"\nchannel = "stable"\npubkey = "%s"\n[[sync]]\nspace = "notes"\nroot = "notes"\ninclude = ["**"]\nlive = true\n' \
    "$pubkey" > "$work/$copy/navo.toml"
  cp "$work/navo.key" "$work/$copy/"
done
cat "$work/laptop/navo.toml" | sed 's/pubkey = .*/pubkey = "…"/'

say "Both copies run; each application starts navo watch beside itself"
for copy in laptop desktop; do
  mkfifo "$work/$copy.in"
  "$FAKEAPP" --navo "$NAVO" --dir "$work/$copy" --watch < "$work/$copy.in" > "$work/$copy.out" 2>&1 &
  pids+=($!)
done
exec 3> "$work/laptop.in" 4> "$work/desktop.in"
wait_line "$work/laptop.out" '"event":"start"' 30
wait_line "$work/desktop.out" '"event":"start"' 30
sleep 2
echo "both running"

say "The laptop saves notes/shopping.txt while both run"
echo "write notes/shopping.txt milk\neggs\nbread" >&3
wait_line "$work/laptop.out" '\\"event\\":\\"pushed\\"' 30
echo "laptop's watch: $(watch_lines laptop | grep pushed | tail -1)"
wait_line "$work/desktop.out" '"event":"synclive"' 30
echo "desktop's watch: $(watch_lines desktop | grep incoming | tail -1)"
echo "desktop's application ran navo sync --live:"
grep '"event":"synclive"' "$work/desktop.out" | tail -1 | sed -n 's/.*"out":"\(.*\)"}$/\1/p' | sed 's/\\u000d//g; s/\\u000a/\n/g; s/\\"/"/g' |
  sed "s|$work|<demo>|g" | sed 's/^/  /'
echo "desktop's notes/shopping.txt now reads:"
sed 's/^/  /' "$work/desktop/notes/shopping.txt"

say "Both applications end; their watch processes end with them"
echo "exit" >&3
echo "exit" >&4
exec 3>&- 4>&-
wait_line "$work/laptop.out" '"exiting"' 30
wait_line "$work/desktop.out" '"exiting"' 30
for copy in laptop desktop; do
  wait_line "$work/$copy/.navo/log.txt" 'watch: the app ended' 30
  echo "$copy's log: $(grep -h 'watch: the app ended' "$work/$copy/.navo/log.txt" | tail -1 | cut -d" " -f4-)"
done
