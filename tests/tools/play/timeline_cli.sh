#!/usr/bin/env bash
# velmora play's timelines as users write them: the length played when none
# is given, comments and FILE#NAME, the names `bank` shows and the ones near
# a misspelt name, events out of order, and the usage errors of play. A
# fresh process each time, its exit code, its messages and what it leaves.
#   timeline_cli.sh VELMORA WORK_DIR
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
# said REGEX: what the last command printed on stdout.
said() { grep -Eq -- "$1" out.txt || fail "stdout does not match '$1': $(cat out.txt)"; }
# last_frame CSV: the frame of its last row.
last_frame() { tail -n 1 "$1" | cut -d, -f1; }

# Groups 0 walk (loops, 1.2 s), 1 wave (2 s, does not loop), 2 idle (loops, 3 s).
sample=$(dirname "$V")/../share/velmora/sample
mkdir m && cp "$sample"/*.x m/
S=m/m.vsc
for step in "bank new $S --reference m/character.x" "bank add $S m/walk.x m/wave.x m/idle.x" \
            "bank group $S walk 0 --loop" "bank group $S wave 0" "bank group $S idle 0 --loop"; do
  # shellcheck disable=SC2086
  "$V" $step >/dev/null 2>&1 || fail "$step"
done

# --- the length when none is given: what ends plays to its end, what is left
# looping one loop; said with the reason, and what is written has it
while IFS='|' read -r timeline frames reason; do
  printf '%b\n' "$timeline" >len.tl
  expect 0 "" "$V" play "$S" len.tl --out len.csv
  said "^length: [0-9.]+ s, $frames frames: $reason"
  [ "$(last_frame len.csv)" = $((frames - 1)) ] || fail "$timeline: the CSV ends at frame $(last_frame len.csv)"
done <<'EOF'
0 play idle|75|one loop of group 2 idle \(0 s to 3 s\)
0 play wave|50|until the last instruction that ends by itself, group 1 wave, has ended
0 play idle\n0 add wave|75|one loop of group 2 idle
0 play walk\n0 add wave|50|until the last instruction that ends by itself, group 1 wave
0 play walk\n2 fadeout walk 500|64|until the last instruction that ends by itself, group 0 walk
0 play wave\n3 timescale 2|76|until the last event, line 2 at 3 s
EOF
expect 0 "" "$V" play "$S" len.tl --seconds 1 --out len.csv
grep -q '^length:' out.txt && fail "a length given is not chosen: $(cat out.txt)"
expect 0 "" "$V" play "$S" len.tl --out len.csv --quiet
[ -s out.txt ] && fail "--quiet printed: $(cat out.txt)"

# --- a time too large to play is refused as a large one is, writing nothing;
# with a length given it is an event after the end
for time in 400000000000000000 4000; do
  printf '%s play idle\n' "$time" >far.tl
  expect 1 "frames is more than 100000 at once: the event of line 1 is at " "$V" play "$S" far.tl --out far.csv
  [ ! -e far.csv ] || fail "a refused length wrote far.csv"
done
expect 0 "" "$V" play "$S" far.tl --frames 10 --out far.csv
said "1 after the end"

# --- '#' starts a comment at the start of a line or after a blank only: a
# motion named FILE#NAME plays; every name `bank list` shows, the animation
# alone and the file name find it, in bank and play alike
printf '0 play idle\n' >idle.tl
"$V" play "$S" idle.tl --out m/first.glb >/dev/null 2>&1 || fail "writing m/first.glb"
expect 0 "" "$V" bank add "$S" m/first.glb # its first animation: playback
"$V" bank list "$S" >out.txt
grep -Eq "^3 +file +first\.glb " out.txt || fail "bank list does not show first.glb: $(cat out.txt)"
cp "$S" m/names.vsc
for name in first.glb#playback playback PLAYBACK first.glb first; do
  expect 0 "" "$V" bank group m/names.vsc "$name" 0
  said "motion 3 'first\.glb'"
done
expect 0 "" "$V" bank group "$S" first.glb#playback 0 # group 3
printf '# a comment\n0 play first.glb#playback   # and another\n1 play playback\t# after a tab\n' >hash.tl
expect 0 "" "$V" play "$S" hash.tl --frames 30 --out hash.csv
said "timeline: 2 events run"
printf '0 play idle#not-a-comment\n' >glued.tl
expect 1 "glued.tl:1:8: no group plays a motion named 'idle#not-a-comment' \(did you mean 'idle'\?\)" \
  "$V" play "$S" glued.tl --out glued.csv

# --- a misspelt name: the groups to choose from and the nearest, as bank says it
printf '0 play wlak\n' >typo.tl
expect 1 "typo.tl:1:8: no group plays a motion named 'wlak' \(did you mean 'walk'\?\); the groups play 0 'walk\.x', 1 'wave\.x', 2 'idle\.x'" \
  "$V" play "$S" typo.tl --out typo.csv
expect 1 "no motion named 'wlak'; the library holds 'walk\.x', 'wave\.x', 'idle\.x', 'first\.glb'; did you mean 'walk'\?" \
  "$V" bank group "$S" wlak 0
expect 1 "m.vsc: holds no motion library named 'Kinebnak'; it holds 'Kinebank' \(did you mean 'Kinebank'\?\)" \
  "$V" play "$S" idle.tl --library Kinebnak --out typo.csv
[ ! -e typo.csv ] || fail "a misspelt name wrote typo.csv"

# --- an event written after a later one plays in time order, with a warning
printf '2 play walk\n0 play idle\n' >order.tl
expect 0 "warning: order\.tl:2:1: 0 s is earlier than line 1 \(2 s\): the events play in time order" \
  "$V" play "$S" order.tl --frames 60 --out order.csv

# --- usage errors exit 2 and write nothing: an output given twice, by any
# spelling, an unknown output kind, a length too long
mkdir sub && ln -s c.csv link.csv
while IFS='|' read -r regex args; do
  # shellcheck disable=SC2086
  expect 2 "$regex" "$V" play "$S" idle.tl $args
done <<'EOF'
--out c.csv is given twice: give each output once|--out c.csv --out c.csv
--out \./c\.csv is the same file as --out c\.csv|--out c.csv --out ./c.csv
--out sub/\.\./c\.csv is the same file as --out c\.csv|--out c.csv --out sub/../c.csv
--out link\.csv is the same file as --out c\.csv|--out c.csv --out link.csv
c\.txt: unknown output kind|--out c.csv --out c.txt
--seconds 5000: 125000 frames is more than 100000 at once|--seconds 5000 --out c.csv
EOF
[ ! -e c.csv ] || fail "a usage error wrote c.csv"

[ "$failures" = 0 ] && echo "timelines as users write them: ok"
