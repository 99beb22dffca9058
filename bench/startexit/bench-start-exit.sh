#!/usr/bin/env bash
# The application waits for "navo start" and "navo exit": whole-process times, as the
# application sees them, against the hub stand-in on loopback.
#  - "navo start" with a key file and three spaces of FILES files in all (5:3:2), nothing new
#    on the hub (goal: under 50 ms);
#  - "navo start" with nothing to do: no key file and no hub (goal: under 10 ms);
#  - "navo exit" with the same spaces unchanged, the application already ended (goal: under
#    100 ms).
# "navo version" is measured too: the cost of starting the program at all (loading it and its
# libraries), which every command pays. Each is run RUNS times after one warm-up; prints the
# median, the 90th percentile and the fastest run. Times depend on the machine's load, so
# "navo start" without a key is also described by figures that do not: the shared libraries
# loaded and the dynamic loader's symbol relocations (LD_DEBUG), and, when valgrind is
# installed, the instructions the whole process executes.
#
#   bench-start-exit.sh SOURCE_DIR BUILD_DIR [--files N] [--runs R]
set -eu
src=$1 build=$2
shift 2
files=10000 runs=30
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench-start-exit [--files N] [--runs R]" >&2; exit 2 ;;
  esac
done

BENCH_NAME=bench-start-exit
. "$src/bench/standin.sh"

app=$work/app
mkdir -p "$app"
{
  printf 'app = "bench"\nchannel = "stable"\npubkey = "%0128d"\n' 0
  for s in docs prefs media; do
    printf '[[sync]]\nspace = "%s"\nroot = "%s"\ninclude = ["**"]\n' "$s" "$s"
  done
} >"$app/navo.toml"
"$navo" admin vault-add bench --out "$app/navo.key" >/dev/null
# FILES small files: half in "docs", three tenths in "prefs", two tenths in "media", 100 to a folder.
for i in $(seq 0 $((files - 1))); do
  if (( i * 10 < files * 5 )); then s=docs; elif (( i * 10 < files * 8 )); then s=prefs; else s=media; fi
  d=$app/$s/d$((i / 100))
  [ -d "$d" ] || mkdir -p "$d"
  printf 'file %d of the benchmark, some text to sync\n' "$i" >"$d/f$i.txt"
done
"$navo" sync --push --dir "$app" >"$work/push.json"

plain=$work/plain
mkdir -p "$plain"
printf 'app = "bench"\nchannel = "stable"\npubkey = "%0128d"\n' 0 >"$plain/navo.toml"

/bin/true &
ended=$!
wait "$ended"

# measure NAME ARGS...: the wall, user and system seconds of RUNS runs of navo ARGS (one run a
# line) into NAME.ms.
measure() {
  local name=$1
  shift
  "$navo" "$@" >"$work/$name.json"
  : >"$work/$name.ms"
  local TIMEFORMAT='%3R %3U %3S'
  for _ in $(seq "$runs"); do
    { time "$navo" "$@" >/dev/null; } 2>>"$work/$name.ms"
  done
}
measure version version
measure start start --dir "$app"
measure plain start --dir "$plain"
measure exit exit --wait-pid "$ended" --dir "$app"

# report NAME TEXT GOAL
report() {
  sort -n "$work/$1.ms" | awk -v t="$2" -v g="$3" '{ v[NR] = $1 * 1000; cpu += ($2 + $3) * 1000 } END {
    p90 = int(NR * 0.9); if (p90 < 1) p90 = 1
    goal = ""; if (g > 0) goal = "goal under " g " ms, "
    printf "%s: median %.1f ms, p90 %.1f ms, fastest %.1f ms, CPU %.1f ms a run (%s%d runs)\n",
      t, v[int((NR + 1) / 2)], v[p90], v[1], cpu / NR, goal, NR
  }'
}
echo "app folder: $files files in three spaces, nothing new on the hub"
report version "navo version (the program's start-up alone, for scale)" 0
report start "navo start (key file, three spaces)" 50
report plain "navo start (no key file, no hub)" 10
report exit "navo exit (spaces unchanged, app ended)" 100
# The load-independent figures of "navo start" without a key (see the top).
loaded=$(LD_DEBUG=files "$navo" start --dir "$plain" 2>&1 >/dev/null | grep -c 'generating link map' || true)
relocs=$(LD_DEBUG=statistics "$navo" start --dir "$plain" 2>&1 >/dev/null |
  awk '/final number of relocations:/ { n = $NF } END { print n }')
instr="valgrind not installed"
if command -v valgrind >/dev/null 2>&1; then
  instr=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$navo" start --dir "$plain" 2>&1 >/dev/null |
    awk '/Collected/ { printf "%.2f M instructions", $NF / 1e6 }')
fi
echo "navo start (no key file, no hub): $loaded shared libraries loaded, $relocs symbol relocations, $instr"
grep -E '"status"' "$work/start.json" | tr -d ' \n'; echo
grep -E '"status"' "$work/exit.json" | tr -d ' \n'; echo
