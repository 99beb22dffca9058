#!/usr/bin/env bash
# Push speed and memory: the first "navo sync --push" of a space of FILES files and MIB MiB
# (half random bytes, half text) to the hub stand-in on loopback, against the reference work
# on the same files: sha256sum, then gzip -6 of each file; then the peak resident memory of
# a push of a space holding one file of BIG_MIB MiB (half text, half random bytes). Prints the
# times, the ratio reference/push and the peak memory.
#
#   bench-push.sh SOURCE_DIR BUILD_DIR [--files N] [--mib M] [--big-mib B]
set -eu  # no pipefail: generators end on SIGPIPE by design
src=$1 build=$2
shift 2
files=2000 mib=1024 big=2048
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --big-mib) big=$2; shift 2 ;;
    *) echo "usage: bench-push [--files N] [--mib M] [--big-mib B]" >&2; exit 2 ;;
  esac
done

BENCH_NAME=bench-push
. "$src/bench/standin.sh"

# new_app NAME: an app folder with one space "data" (root "data") and a new vault's key.
new_app() {
  local app=$work/$1
  mkdir -p "$app/data"
  printf 'app = "bench"\nchannel = "stable"\npubkey = "%0128d"\n[[sync]]\nspace = "data"\nroot = "data"\ninclude = ["**"]\n' 0 \
    >"$app/navo.toml"
  "$navo" admin vault-add "$1" --out "$app/navo.key" >/dev/null
}

text_seed=$(head -c 65536 /dev/urandom | base64 -w 76)
# text_bytes N: N bytes of text lines.
text_bytes() { yes "$text_seed" | head -c "$1"; }

new_app speed
data=$work/speed/data
# Sizes vary from 1/4 to 7/4 of the mean; every file has its own content.
mean=$(( mib * 1048576 / files ))
for i in $(seq 0 $((files - 1))); do
  dir=$data/d$((i % 40))
  mkdir -p "$dir"
  size=$(( mean / 4 + (mean * 3 / 2) * ((i * 7919) % 1000) / 1000 ))
  if (( i % 2 )); then
    head -c "$size" /dev/urandom >"$dir/f$i.bin"
  else
    { echo "file $i"; text_bytes "$size"; } | head -c "$size" >"$dir/f$i.txt"
  fi
done
total=$(du -sb "$data" | cut -f1)
sync

now() { date +%s.%N; }
# Reference first, so both runs meet the same page cache.
t0=$(now)
find "$data" -type f -print0 | xargs -0 sha256sum >/dev/null
find "$data" -type f -print0 | xargs -0 gzip -6 -c >/dev/null
t1=$(now)
"$navo" sync --push --dir "$work/speed" >"$work/push.json"
t2=$(now)
"$navo" sync --push --dir "$work/speed" >"$work/again.json"
t3=$(now)

awk -v f="$files" -v b="$total" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
  r = t1 - t0; p = t2 - t1; a = t3 - t2
  printf "space: %d files, %.1f MiB\n", f, b / 1048576
  printf "reference (sha256sum + gzip -6): %.2f s (%.0f MiB/s)\n", r, b / 1048576 / r
  printf "navo sync --push (first, all uploaded): %.2f s (%.0f MiB/s)\n", p, b / 1048576 / p
  printf "navo sync --push (unchanged, nothing uploaded): %.2f s\n", a
  printf "ratio reference/push: %.2fx (goal at least 0.8x)\n", r / p
}'
grep -E '"(status|files|uploaded|bytes|packs)"' "$work/push.json" | tr -d ' \n'; echo
rm -rf "$data"

new_app big
{ text_bytes $(( big * 1048576 / 2 )); head -c $(( big * 1048576 / 2 )) /dev/urandom; } >"$work/big/data/big.bin"
sync
t0=$(now)
/usr/bin/time -f '%M' -o "$work/big.rss" "$navo" sync --push --dir "$work/big" >"$work/big.json"
t1=$(now)
awk -v b="$big" -v kib="$(tail -1 "$work/big.rss")" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "push of one %d MiB file: %.2f s, peak resident memory %.1f MiB (goal below 256 MB)\n", b, t1 - t0, kib / 1024
}'
grep -E '"(status|files|uploaded|bytes|packs)"' "$work/big.json" | tr -d ' \n'; echo
