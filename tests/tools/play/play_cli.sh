#!/usr/bin/env bash
# velmora play and bank as users run them: a fresh process each time, its exit
# code, its message, and the files it leaves (byte for byte where nothing may
# change). Runs with no VELMORA_PLUGIN_PATH: the build tree's tool finds its
# plug-ins itself.
#   play_cli.sh VELMORA WORK_DIR
set -uo pipefail
V=$1 work=$2
unset VELMORA_PLUGIN_PATH
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect CODE REGEX COMMAND...: the exit code, and REGEX on stderr (when not empty).
expect() {
  local code=$1 regex=$2
  shift 2
  timeout 60 "$@" >out.txt 2>err.txt
  local rc=$?
  [ "$rc" = "$code" ] || fail "$* exited $rc, expected $code: $(cat err.txt)"
  [ -z "$regex" ] || grep -Eq -- "$regex" err.txt || fail "$*: stderr does not match '$regex': $(cat err.txt)"
}
no_temporaries() { # no temporary file of the atomic writer left in the folder
  local left
  left=$(find . -maxdepth 2 -name '.*.tmp-*' | grep -v held || true)
  [ -z "$left" ] || fail "$1: temporary files left: $left"
}

# --- the build tree's tool runs without a variable; a missing plug-in is named
expect 0 "" "$V" demo --quiet --out d
[ ! -s out.txt ] && [ ! -s err.txt ] || fail "demo --quiet printed: $(cat out.txt err.txt)"
S=d/demo.vsc T=d/demo.timeline
lib=$(dirname "$(dirname "$V")")/lib
mkdir -p bare/lib && cp -P "$lib"/*.so* bare/lib/
expect 1 "cannot be loaded: no plug-in 6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F6\.so on the search path \(folders searched: .*bare/lib/velmora/plugins\)" \
  env LD_LIBRARY_PATH="$PWD/bare/lib" "$V" play "$S" "$T" --out bare.csv
[ ! -e bare.csv ] || fail "a play without its plug-in wrote bare.csv"

# --- files of the wrong kind
expect 2 "the scene and the timeline are swapped: .*demo.timeline is a timeline and .*demo.vsc a scene file" \
  "$V" play "$T" "$S" --out x.csv
expect 1 "demo.timeline: is a timeline, not a scene file" "$V" play "$T" "$T" --out x.csv
sample=$(dirname "$V")/../share/velmora/sample
expect 1 "walk.x: is an X file, not a scene file: make a scene with .velmora bank new" "$V" play "$sample/walk.x" "$T" --out x.csv
expect 1 "walk.x: is an X file, not a scene file" "$V" bank list "$sample/walk.x"
expect 1 "demo.vsc: is a scene file, not a timeline" "$V" play "$S" "$S" --out x.csv
cp "$T" plain.txt && printf 'not a scene\n' >text.vsc
expect 1 "text.vsc: is a text file, not a scene file" "$V" bank list text.vsc

# --- command-line mistakes
expect 2 "unknown option '--helpp'" "$V" --helpp
expect 2 "--fps: 'abc' is not a number" "$V" play "$S" "$T" --fps abc --out x.csv
expect 2 "--seconds: 'nan' is not a number" "$V" play "$S" "$T" --seconds nan --out x.csv
expect 2 "--frames: '1.5' is not a whole number" "$V" play "$S" "$T" --frames 1.5 --out x.csv
"$V" play --help >help.txt
grep -q -- '=-1' help.txt && fail "play --help shows =-1 defaults"
grep -q 'm11...m44: its world matrix' help.txt || fail "play --help does not explain the CSV"
"$V" bank list --help | grep -q 'The library to show' || fail "bank list --help says it edits"
[ ! -e x.csv ] || fail "a usage error wrote x.csv"

# --- timelines that are no text, and inputs that are no files
printf '0 play idle\0' >nul.tl
expect 1 "nul.tl: not a text timeline \(NUL byte at line 1\)" "$V" play "$S" nul.tl --out x.csv
printf '\xff\xfe0\0 \0p\0' >utf16.tl
expect 1 "utf16.tl: not a text timeline \(NUL byte at line 1\)" "$V" play "$S" utf16.tl --out x.csv
printf '\xef\xbb\xbf0 play idle\r1 play walk\r' >cr.tl
expect 0 "" "$V" play "$S" cr.tl --out cr.csv
grep -q 'timeline: 2 events run' out.txt || fail "a CR timeline with a mark: $(cat out.txt)"
mkdir folder.tl && mkfifo fifo.tl
expect 1 "folder.tl: cannot read the timeline: Is a directory" "$V" play "$S" folder.tl --out x.csv
expect 1 "fifo.tl: cannot read the timeline: not a regular file" "$V" play "$S" fifo.tl --out x.csv
printf '0 play walk\n' | "$V" play "$S" - --out stdin.csv >out.txt 2>err.txt || fail "a timeline from standard input: $(cat err.txt)"
[ ! -e x.csv ] || fail "a refused timeline wrote x.csv"

# --- outputs: through the atomic writer, links and modes kept, all or nothing
printf 'mine\n' >o.csv.partial && mkdir o.gif.partial
expect 0 "" "$V" play "$S" "$T" --out o.csv --out o.gif --quiet
[ ! -s out.txt ] && [ ! -s err.txt ] || fail "play --quiet printed: $(cat out.txt err.txt)"
expect 2 "o.png: unknown output kind" "$V" play "$S" "$T" --out o.png --quiet
[ "$(cat o.csv.partial)" = mine ] && [ -d o.gif.partial ] || fail "the user's .partial files were touched"
cp o.csv reference.csv
ln -s real.csv link.csv && printf 'old\n' >real.csv && chmod 640 real.csv
expect 0 "" "$V" play "$S" "$T" --out link.csv --quiet
[ -L link.csv ] && cmp -s real.csv reference.csv && [ "$(stat -c %a real.csv)" = 640 ] ||
  fail "an output through a link: the link or the mode was not kept"
for round in 1 2 3 4 5; do
  "$V" play "$S" "$T" --out same.csv --quiet >/dev/null 2>&1 &
  "$V" play "$S" "$T" --out same.csv --quiet >/dev/null 2>&1 &
  wait
  cmp -s same.csv reference.csv || fail "round $round: two plays to one output left a wrong file"
done
printf 'old svg\n' >a.svg && cp a.svg a.svg.before
expect 1 "nodir/o.gif: cannot be written: cannot create the file: No such file or directory; nothing was written" \
  "$V" play "$S" "$T" --out a.svg --out nodir/o.gif
cmp -s a.svg a.svg.before || fail "a failed play changed a.svg"
# A full disk while the GIF is written (a file size limit): nothing is put in place.
expect 1 "big.gif: cannot be written: .*File too large" \
  bash -c "trap '' XFSZ; ulimit -f 100; exec \"$V\" play \"$S\" \"$T\" --out a.svg --out big.gif --quiet"
cmp -s a.svg a.svg.before && [ ! -e big.gif ] || fail "a play that could not write big.gif changed a.svg or left big.gif"
no_temporaries "the plays"

# --- a killed run's temporary file: recognisable, and removed by the next save
"$V" play "$S" "$T" --frames 100000 --out killed.gif --quiet >/dev/null 2>&1 &
pid=$!
for _ in $(seq 300); do [ -n "$(find . -maxdepth 1 -name '.killed.gif.tmp-*')" ] && break; sleep 0.1; done
sleep 0.2
kill -9 $pid; wait $pid 2>/dev/null
[ -n "$(find . -maxdepth 1 -name '.killed.gif.tmp-??????')" ] || fail "no temporary file of the killed run to clean"
[ ! -e killed.gif ] || fail "the killed run put killed.gif in place"
expect 0 "" "$V" play "$S" "$T" --out killed.gif --quiet
no_temporaries "the next play after a killed one"
# One a live writer holds stays.
cp "$S" s.vsc
printf 'x' >.s.vsc.tmp-stale1 && printf 'y' >.s.vsc.tmp-held01
flock .s.vsc.tmp-held01 sleep 5 &
holder=$!
sleep 0.3
expect 0 "" "$V" bank loop s.vsc walk 0 29
[ ! -e .s.vsc.tmp-stale1 ] || fail "a stale temporary scene file was kept"
[ -e .s.vsc.tmp-held01 ] || fail "a temporary file a live writer holds was removed"
kill $holder 2>/dev/null; wait $holder 2>/dev/null

# --- one rule for motion names in bank and play; names relative to the scene's folder
mkdir names && cp "$sample"/*.x names/
expect 0 "" "$V" bank new names/n.vsc --reference names/character.x
expect 0 "" "$V" bank add names/n.vsc names/walk.x names/wave.x
expect 0 "" "$V" bank group names/n.vsc WALK 0 --loop
grep -q "motion 0 'walk.x'" out.txt || fail "bank group WALK: $(cat out.txt)"
"$V" bank list names/n.vsc >out.txt 2>&1
grep -Eq '^0 +file +walk\.x ' out.txt && ! grep -q "$PWD/names" out.txt || fail "bank list shows paths: $(cat out.txt)"
printf '0 play WALK\n' | "$V" play names/n.vsc - --out names.csv >/dev/null 2>&1 || fail "play WALK"
expect 0 "" "$V" bank subset names/n.vsc walk 0 10
expect 0 "" "$V" bank group names/n.vsc "walk.x from frame 0 to frame 10" 0
cp names/n.vsc names/before.vsc
expect 0 "" "$V" bank remove names/n.vsc motion 0
cp names/n.vsc names/removed.vsc
expect 1 "no motion named 'walk'; the library holds 'wave.x', 'walk.x from frame 0 to frame 10'" \
  "$V" bank remove names/n.vsc motion walk
cmp -s names/n.vsc names/removed.vsc || fail "a refused remove changed the scene"
cp names/wave.x names/Wave.x && cp names/before.vsc names/n.vsc
expect 0 "" "$V" bank add names/n.vsc names/Wave.x
expect 1 "'WAVE' names motions 1 'wave.x', 3 'Wave.x'; give the index" "$V" bank group names/n.vsc WAVE 0
expect 0 "" "$V" bank group names/n.vsc wave 0

# --- two edits of one scene at the same time both land
for round in $(seq 10); do
  "$V" bank new race.vsc --reference "$sample/character.x" --force >/dev/null 2>&1
  "$V" bank add race.vsc "$sample/walk.x" >/dev/null 2>&1 &
  "$V" bank add race.vsc "$sample/wave.x" >/dev/null 2>&1 &
  wait
  n=$("$V" bank list race.vsc | grep -Ec '^[0-9]+ +file ')
  [ "$n" = 2 ] || fail "round $round: two bank add at once left $n motions"
done

[ "$failures" = 0 ] && echo "play and bank as users run them: ok"
