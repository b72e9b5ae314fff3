#!/usr/bin/env bash
# Runs every test file (or the files given) with node's own test runner
# inside the Windows host. Each file runs in a child node.exe, so a crash
# fails one file, not the run. The screen shows node's spec report as the run
# goes; the TAP report goes to build/test-report.tap, and its closing lines
# ("# fail N", "# cancelled N") decide the result when the runner has to be
# ended.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/env.sh
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(test/*.test.js)

# node.exe's stdout and stderr must be files under Wine; so are the reports.
mkdir -p build/runs
out=$(mktemp -d build/runs/test.XXXXXX)
: >"$out/spec"
wine "$NODE_EXE" --expose-gc --test --test-timeout=180000 \
  --test-reporter=spec --test-reporter-destination="$out/spec" \
  --test-reporter=tap --test-reporter-destination="$out/tap" \
  "${files[@]}" >"$out/stdout" 2>"$out/stderr" </dev/null &
runner=$!
tail -n +1 -f --pid="$runner" "$out/spec" &
shower=$!

# Now and then Wine keeps a host from exiting after it has finished. Once the
# runner has written its closing summary, give it a minute, then end it and
# take the result from the summary.
finished_at=""
while kill -0 "$runner" 2>/dev/null; do
  if [ -z "$finished_at" ] && grep -q '^# duration_ms' "$out/tap" 2>/dev/null; then
    finished_at=$SECONDS
  fi
  if [ -n "$finished_at" ] && [ $((SECONDS - finished_at)) -ge 60 ]; then
    echo "test runner did not exit after its summary; ended it" >&2
    kill "$runner" 2>/dev/null
    break
  fi
  sleep 1
done
wait "$runner"
rc=$?
wait "$shower"
cat "$out/stdout"
cat "$out/stderr" >&2
if [ -n "$finished_at" ] && [ "$rc" -ne 0 ] && grep -q '^# fail 0$' "$out/tap" \
   && grep -q '^# cancelled 0$' "$out/tap"; then
  rc=0
fi
if mv -f "$out/tap" build/test-report.tap 2>/dev/null; then
  echo "TAP report: build/test-report.tap"
fi
rm -rf "$out"
exit $rc
