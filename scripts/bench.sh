#!/usr/bin/env bash
# Runs each benchmark in the Windows host, one file at a time, and prints
# its figures. Benchmarks assert nothing.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(bench/*.bench.js)
rc=0
for file in "${files[@]}"; do
  echo "# $file"
  bash scripts/winnode.sh --expose-gc "$file" || rc=1
done
exit $rc
