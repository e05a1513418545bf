#!/usr/bin/env bash
# The main job (scripts/main-job.sh: what scripts/demo.sh shows a new user,
# and what CI runs with its standard output thrown away) as a user runs it:
# a short account of what was written and how to look at it, the checks'
# reports in a file, errors alone on standard error, and a failed check
# shown and stopping the job.
#   main_job.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -uo pipefail
src=$1 build=$2 work=$3
unset VELMORA_PLUGIN_PATH
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

bash "$src/scripts/main-job.sh" "$build" out >out.txt 2>err.txt || fail "the main job exited $?: $(cat err.txt)"
[ ! -s err.txt ] || fail "the main job wrote on standard error: $(cat err.txt)"
lines=$(wc -l <out.txt)
[ "$lines" -le 12 ] || fail "the main job printed $lines lines: $(cat out.txt)"
for file in demo.gif demo.glb demo.csv demo.svg demo.vsc demo.timeline checks.txt; do
  [ -s "out/$file" ] || fail "the main job did not write out/$file"
  grep -q "$file" out.txt || fail "the main job does not say it wrote $file: $(cat out.txt)"
done
# What would be looked at: the page where three.js is, else the GIF, as a URL.
grep -Eq "open file://$PWD/out/demo\.(html|gif) in a browser" out.txt || fail "no file to open: $(cat out.txt)"
grep -q "^Change out/demo.timeline and play it again with" out.txt || fail "no way to replay: $(cat out.txt)"
# The reports are kept, not shown.
for report in 'built-in' 'frames: 22' '3 of 3 motions fit'; do
  grep -q "$report" out/checks.txt || fail "out/checks.txt lacks '$report'"
  grep -q "$report" out.txt && fail "the main job shows the report line '$report'"
done

# A check that fails: its report and the failure on standard error, no demo.
mkdir -p broken/bin
cat >broken/bin/velmora <<WRAP
#!/usr/bin/env bash
[ "\$1" = info ] && { echo "velmora: error: no engine today" >&2; exit 1; }
exec "$build/bin/velmora" "\$@"
WRAP
chmod +x broken/bin/velmora
bash "$src/scripts/main-job.sh" broken broken-out >out.txt 2>err.txt
rc=$?
[ "$rc" = 1 ] || fail "a failed check: the main job exited $rc"
grep -q "velmora: error: no engine today" err.txt && grep -q "main job: the check of the engine's channel types failed" err.txt ||
  fail "a failed check is not shown on standard error: $(cat err.txt)"
[ ! -e broken-out/demo.gif ] || fail "the demo ran after a failed check"

[ "$failures" = 0 ] && echo "main job as users run it: ok"
