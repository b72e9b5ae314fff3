#!/usr/bin/env bash
# Runs every test file with node's own test runner inside the Windows host.
# Each file runs in a child node.exe, so a crash fails one file, not the run.
# The TAP reporter's closing lines ("# pass N", "# fail N") sum up the run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/env.sh
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(test/*.test.js)

# node.exe's stdout and stderr must be files under Wine.
mkdir -p build/runs
out=$(mktemp -d build/runs/test.XXXXXX)
wine "$NODE_EXE" --expose-gc --test --test-timeout=180000 --test-reporter=tap \
  "${files[@]}" >"$out/stdout" 2>"$out/stderr" </dev/null &
runner=$!

# Now and then Wine keeps a host from exiting after it has finished. Once the
# runner has printed its closing summary, give it a minute, then end it and
# take the result from the summary.
finished_at=""
while kill -0 "$runner" 2>/dev/null; do
  if [ -z "$finished_at" ] && grep -q '^# duration_ms' "$out/stdout"; then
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
cat "$out/stdout"
cat "$out/stderr" >&2
if [ -n "$finished_at" ] && [ "$rc" -ne 0 ] && grep -q '^# fail 0$' "$out/stdout" \
   && grep -q '^# cancelled 0$' "$out/stdout"; then
  rc=0
fi
rm -rf "$out"
exit $rc
