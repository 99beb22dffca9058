#!/usr/bin/env bash
# Two copies of an application that share a vault key send each other sealed messages
# through the hub's relay: one listens with `navo relay`, the other sends with `navo send`
# and the listener answers through its standard input. The hub relays bytes it cannot read.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo-common.sh
demo_workspace

say "The relay: a hub stand-in, a vault, and two copies of jov sharing its key"
standin_with_vault
for copy in laptop desktop; do
  mkdir -p "$work/$copy"
  printf 'app = "jov"\nchannel = "stable"\npubkey = "%s"\n' "$pubkey" > "$work/$copy/navo.toml"
  cp "$work/navo.key" "$work/$copy/"
done

say "The laptop listens on the topic chat; its input lines are messages to send"
mkfifo "$work/laptop.in"
"$NAVO" relay chat --dir "$work/laptop" < "$work/laptop.in" > "$work/laptop.out" 2>&1 &
pids+=($!)
exec 3> "$work/laptop.in"
wait_line "$work/laptop.out" '"joined"'
echo "laptop: $(tail -1 "$work/laptop.out")"

say "The desktop sends one message"
run send chat --text "dinner at eight?" --dir "$work/desktop"
wait_line "$work/laptop.out" '"message"'
echo "laptop: $(grep '"message"' "$work/laptop.out" | tail -1)"

say "The laptop answers through its standard input (the desktop would see it with its own relay)"
echo '{"ref": 1, "topic": "chat", "text": "yes, see you"}' >&3
wait_line "$work/laptop.out" '"sent"'
echo "laptop: $(grep '"sent"' "$work/laptop.out" | tail -1)"
exec 3>&-

say "The copies the hub knows for this vault (none has said hello yet: sync does that)"
run clients --dir "$work/desktop"
