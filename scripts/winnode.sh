#!/usr/bin/env bash
# Runs the 32-bit Windows node.exe under Wine. node.exe's own stdout and
# stderr must be files (console output into a pipe dies with EBADF), so they
# go to files that are printed afterwards; the exit code comes through.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/env.sh"
cd "$root"
mkdir -p build/runs
out=$(mktemp -d build/runs/run.XXXXXX)
wine "$NODE_EXE" "$@" >"$out/stdout" 2>"$out/stderr" </dev/null
rc=$?
cat "$out/stdout"
cat "$out/stderr" >&2
rm -rf "$out"
exit $rc
