#!/usr/bin/env bash
# First upload of mixed content: MIB MiB of files (text, already-compressed media, random
# bytes; sizes from 1 KiB to 96 MiB) sent to the hub stand-in on loopback by the first
# "navo sync" of a space holding them and by a "navo publish" of an app folder holding
# them, against the anchor a user would run on the same files: sha256sum of them all, then
# gzip -6 of each, one after another. Prints the three times side by side, the ratios
# anchor/navo (goal: at least 2x), the bytes sent, the peak memory of each navo run, and
# the load average before and after, since other work on the machine skews every figure.
#
#   bench-upload.sh SOURCE_DIR BUILD_DIR [--mib M] [--seed S]
set -eu  # no pipefail: generators end on SIGPIPE by design
src=$1 build=$2
shift 2
mib=1024 seed=1
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: bench-upload [--mib M] [--seed S]" >&2; exit 2 ;;
  esac
done

BENCH_NAME=bench-upload
. "$src/bench/standin.sh"
pubkey=$("$navo" admin app-add bench | sed -n 's/.*"pubkey": "\([0-9a-f]*\)".*/\1/p')

# Corpora the files are cut from: C headers as text, and those headers deflated as media
# (as dense as JPEG or MP3: deflate saves a percent or two of them).
corpus=$work/corpus
mkdir -p "$corpus"
find /usr/include -type f -name '*.h' -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null | head -c 64M \
  >"$corpus/text"
if [ "$(stat -c %s "$corpus/text")" -lt 8388608 ]; then
  seq 1 2000000 | awk '{ printf "line %d: the value %x is %s\n", $1, $1 * 7919, ($1 % 3 ? "kept" : "dropped") }' \
    | head -c 64M >"$corpus/text"
fi
gzip -1 -c "$corpus/text" >"$corpus/media"
text_size=$(stat -c %s "$corpus/text")
media_size=$(stat -c %s "$corpus/media")

# slice CORPUS SIZE OFFSET: SIZE bytes of CORPUS from OFFSET on, wrapping around.
slice() {
  { tail -c +$(( $3 + 1 )) "$1"; while cat "$1"; do :; done; } | head -c "$2"
}

# The files: kind and size per line. Of 20 files 19 are log-uniform from 1 KiB to 2 MiB and
# one from 2 MiB to 96 MiB; the kinds take turns by bytes (text 40%, media 30%, random 30%).
content=$work/content
mkdir -p "$content"
awk -v seed="$seed" -v total=$(( mib * 1048576 )) 'BEGIN {
  srand(seed)
  while (sum < total) {
    if (rand() < 0.05) size = int(2097152 * exp(rand() * log(48)))
    else size = int(1024 * exp(rand() * log(2048)))
    if (sum + size > total) size = total - sum
    r = rand() * 10
    kind = r < 4 ? "text" : (r < 7 ? "media" : "random")
    print kind, size
    sum += size
  }
}' >"$work/list"
i=0
while read -r kind size; do
  dir=$content/d$(( i % 30 ))
  mkdir -p "$dir"
  case $kind in
    text) { echo "file $i"; slice "$corpus/text" "$size" $(( (i * 7919 * 4099) % text_size )); } \
            | head -c "$size" >"$dir/f$i.txt" ;;
    media) { echo "file $i"; slice "$corpus/media" "$size" $(( (i * 7919 * 4099) % media_size )); } \
            | head -c "$size" >"$dir/f$i.gz" ;;
    random) head -c "$size" /dev/urandom >"$dir/f$i.bin" ;;
  esac
  i=$(( i + 1 ))
done <"$work/list"
rm -rf "$corpus"
files=$i
total=$(du -sb "$content" | cut -f1)

# The same files, hard-linked, in a space of one app folder and in a second app folder to
# publish (a space's folder is never published).
mkdir -p "$work/sync" "$work/pub"
cp -al "$content" "$work/sync/data"
cp -al "$content/." "$work/pub/"
printf 'app = "bench"\nchannel = "stable"\npubkey = "%s"\n[[sync]]\nspace = "data"\nroot = "data"\ninclude = ["**"]\n' \
  "$pubkey" >"$work/sync/navo.toml"
"$navo" admin vault-add bench --out "$work/sync/navo.key" >/dev/null
printf 'app = "bench"\nchannel = "stable"\npubkey = "%s"\n' "$pubkey" >"$work/pub/navo.toml"
sync

now() { date +%s.%N; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The anchor first, so that every run meets the files in the page cache.
find "$content" -type f -print0 | sort -z >"$work/names"
t0=$(now)
xargs -0 sha256sum <"$work/names" >/dev/null
xargs -0 -n 1 gzip -6 -c <"$work/names" >/dev/null
t1=$(now)
/usr/bin/time -f '%M' -o "$work/sync.rss" "$navo" sync --dir "$work/sync" >"$work/sync.json"
t2=$(now)
/usr/bin/time -f '%M' -o "$work/pub.rss" "$navo" publish --dir "$work/pub" --version bench >"$work/pub.json"
t3=$(now)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

sent_sync=$(sed -n 's/.*"bytes": \([0-9]*\).*/\1/p' "$work/sync.json" | tail -1)
sent_pub=$(sed -n 's/.*"uploadedBytes": \([0-9]*\).*/\1/p' "$work/pub.json")
awk -v f="$files" -v b="$total" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v ss="$sent_sync" \
  -v sp="$sent_pub" -v ms="$(tail -1 "$work/sync.rss")" -v mp="$(tail -1 "$work/pub.rss")" \
  -v cores="$(nproc)" -v lb="$load_before" -v la="$load_after" 'BEGIN {
  a = t1 - t0; s = t2 - t1; p = t3 - t2; m = b / 1048576
  printf "content: %d files, %.1f MiB (text, media, random); %d cores; load average %s before, %s after\n", f, m, cores, lb, la
  printf "%-44s %8s %10s %9s %12s\n", "", "seconds", "MiB/s", "anchor/x", "peak memory"
  printf "%-44s %8.2f %10.1f %9s %12s\n", "anchor: sha256sum, then gzip -6 of each file", a, m / a, "1.00x", ""
  printf "%-44s %8.2f %10.1f %8.2fx %9.1f MiB\n", "navo sync (first push, all uploaded)", s, m / s, a / s, ms / 1024
  printf "%-44s %8.2f %10.1f %8.2fx %9.1f MiB\n", "navo publish (first, all uploaded)", p, m / p, a / p, mp / 1024
  printf "payload sent: sync %.1f MiB (sealed, deflated where that saves), publish %.1f MiB (plain; its packs travel deflated)\n", ss / 1048576, sp / 1048576
  printf "goal: navo at least 2x faster than the anchor: sync %s, publish %s\n", (a / s >= 2 ? "met" : "NOT met"), (a / p >= 2 ? "met" : "NOT met")
}'
