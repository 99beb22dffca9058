#!/usr/bin/env bash
# Space sync between two copies that share a vault key: both change a JSON file and a text
# file of the space before either syncs. The JSON file is merged member by member; the
# text file keeps the newer version, and the other is kept as a conflict copy.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo-common.sh
demo_workspace
# sync_line COPY: runs navo sync in the copy and prints each space report in one line:
# the action, the status and the revision, and the conflicts when there are any.
sync_line() {
  printf '$ navo sync --dir <demo>/%s\n' "$1"
  "$NAVO" sync --dir "$work/$1" | node -e '
    const doc = JSON.parse(require("fs").readFileSync(0, "utf8"));
    for (const r of doc.spaces) {
      let line = `  ${r.action} ${r.space}: ${r.status}, rev ${r.rev}`;
      for (const c of r.conflicts ?? []) line += `\n    conflict ${c.path}: ${c.resolution}`;
      console.log(line);
    }'
}
# show TITLE FILE: the file's lines under the title (a last line without a line end too).
show() { printf '%s\n' "$1"; awk '{ print "  | " $0 }' "$2"; }

say "Sync: a hub stand-in, a vault, and two copies of jov that share its key"
standin_with_vault
for copy in laptop desktop; do
  mkdir -p "$work/$copy/profile"
  printf 'app = "jov"\nchannel = "stable"\npubkey = "%s"\n\n[[sync]]\nspace = "profile"\nroot = "profile"\ninclude = ["**"]\njson = ["*.json"]\n' \
    "$pubkey" > "$work/$copy/navo.toml"
  cp "$work/navo.key" "$work/$copy/"
done
echo "the space of both copies' navo.toml:"
sed -n '/^\[\[sync\]\]/,$p' "$work/laptop/navo.toml" | sed 's/^/  /'
printf '{\n "theme": "light",\n "fontSize": 12\n}\n' > "$work/laptop/profile/settings.json"
printf 'buy milk\n' > "$work/laptop/profile/notes.txt"
sync_line laptop
sync_line desktop

say "Both copies change settings.json and notes.txt before either syncs (the desktop a second later)"
printf '{\n "theme": "dark",\n "fontSize": 12\n}\n' > "$work/laptop/profile/settings.json"
printf 'buy milk\nbuy eggs\n' > "$work/laptop/profile/notes.txt"
sleep 1
printf '{\n "theme": "light",\n "fontSize": 14\n}\n' > "$work/desktop/profile/settings.json"
printf 'buy milk\ncall mum\n' > "$work/desktop/profile/notes.txt"
echo "laptop: theme dark, notes + buy eggs; desktop: fontSize 14, notes + call mum"

say "The laptop syncs first; the desktop then finds both files changed on both sides"
sync_line laptop
sync_line desktop
show "the desktop's settings.json, both changes merged:" "$work/desktop/profile/settings.json"
show "the desktop's notes.txt, its own newer version:" "$work/desktop/profile/notes.txt"
copy=$(cd "$work/desktop" && find .navo/sync/conflicts -type f -name notes.txt)
show "the laptop's version, which lost, kept in the desktop's $copy:" "$work/desktop/$copy"
echo "the desktop's log: $(grep -h 'lost a conflict' "$work/desktop/.navo/log.txt" | cut -d' ' -f4- | tr -d '\r' | sed "s|$work|<demo>|g")"

say "The laptop syncs again and gets the merged settings.json and the desktop's notes.txt"
sync_line laptop
show "the laptop's settings.json:" "$work/laptop/profile/settings.json"
