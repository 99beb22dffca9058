#!/usr/bin/env bash
# Publishing speed: "navo publish" of a folder of FILES files and MIB MiB in total (half
# random bytes, half text) to the hub stand-in on loopback, against the reference work on
# the same files: sha256sum, then gzip -6 of each file. Prints both times and the ratio
# reference/publish (1.0 = as fast as hashing and compressing alone).
#
#   bench-publish.sh SOURCE_DIR BUILD_DIR [--files N] [--mib M]
set -eu  # no pipefail: generators end on SIGPIPE by design
src=$1 build=$2
shift 2
files=2000 mib=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: bench-publish [--files N] [--mib M]" >&2; exit 2 ;;
  esac
done

BENCH_NAME=bench-publish
. "$src/bench/standin.sh"
pubkey=$("$navo" admin app-add bench | sed -n 's/.*"pubkey": "\([0-9a-f]*\)".*/\1/p')

app=$work/app
mkdir -p "$app"
printf 'app = "bench"\nchannel = "stable"\npubkey = "%s"\n' "$pubkey" >"$app/navo.toml"
# Sizes vary from 1/4 to 7/4 of the mean; every file has its own content.
mean=$(( mib * 1048576 / files ))
text_seed=$(head -c 65536 /dev/urandom | base64 -w 76)
for i in $(seq 0 $((files - 1))); do
  dir=$app/d$((i % 40))
  mkdir -p "$dir"
  size=$(( mean / 4 + (mean * 3 / 2) * ((i * 7919) % 1000) / 1000 ))
  if (( i % 2 )); then
    head -c "$size" /dev/urandom >"$dir/f$i.bin"
  else
    { echo "file $i"; yes "$text_seed" | head -c "$size"; } | head -c "$size" >"$dir/f$i.txt"
  fi
done
total=$(du -sb --exclude=.navo "$app" | cut -f1)
sync

now() { date +%s.%N; }
# Reference first, so both runs meet the same page cache.
t0=$(now)
find "$app" -path "$app/.navo" -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null
find "$app" -path "$app/.navo" -prune -o -type f -print0 | xargs -0 gzip -6 -c >/dev/null
t1=$(now)
"$navo" publish --dir "$app" --version bench >"$work/publish.json"
t2=$(now)
"$navo" publish --dir "$app" --version again >"$work/again.json"
t3=$(now)

awk -v f="$files" -v b="$total" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
  r = t1 - t0; p = t2 - t1; a = t3 - t2
  printf "folder: %d files, %.1f MiB\n", f, b / 1048576
  printf "reference (sha256sum + gzip -6): %.2f s (%.0f MiB/s)\n", r, b / 1048576 / r
  printf "navo publish (first, all uploaded): %.2f s (%.0f MiB/s)\n", p, b / 1048576 / p
  printf "navo publish (unchanged, nothing uploaded): %.2f s\n", a
  printf "ratio reference/publish: %.2fx (goal at least 0.8x)\n", r / p
}'
grep -E '"(files|uploaded|uploadedBytes|packs)"' "$work/publish.json" | tr -d ' \n'; echo
