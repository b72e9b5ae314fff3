#!/usr/bin/env bash
# Runs every test file with node's own test runner inside the Windows host.
# Each file runs in a child node.exe, so a crash fails one file, not the run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(test/*.test.js)
# The TAP reporter's closing lines ("# pass N", "# fail N") sum up the run.
bash scripts/winnode.sh --expose-gc --test --test-timeout=180000 \
  --test-reporter=tap "${files[@]}"
