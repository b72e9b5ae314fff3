#!/usr/bin/env bash
# Configure and build the two modules and the test fixtures. Arguments are
# CMake options for the configuration, which the build keeps until they are
# given again (bash scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo builds
# with symbols; -DCMAKE_BUILD_TYPE=Release goes back to the stripped build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake -S . -B build "$@" >/dev/null
fi
cmake --build build -j "$(nproc)" -- --no-print-directory -s
