#!/usr/bin/env bash
# Which apt entries scripts/debian-source.sh takes for the Lua source: Debian's
# archive and nothing else, or a clear failure. Runs on the build machine.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/debian-source.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

debian='Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
# A vendor's archive for Debian, sorted before debian.sources.
vendor='Types: deb
URIs: https://vendor.example/linux/debian
Suites: bookworm
Components: stable
Signed-By: /etc/apt/keyrings/vendor.gpg'

# case NAME, then FILE=CONTENT pairs under the apt folder, then "--", then the
# expected output files and their contents ("fails" for a failure).
check() {
  local name=$1; shift
  local etc="$work/$name/etc" out="$work/$name/out"
  mkdir -p "$etc/sources.list.d"
  while [ "$1" != -- ]; do printf '%s\n' "${1#*=}" >"$etc/${1%%=*}"; shift; done
  shift
  local got rc
  got=$(bash "$script" "$out" "$etc" 2>&1); rc=$?
  if [ "$1" = fails ]; then
    if [ $rc -eq 0 ] || ! grep -q 'No Debian archive entry' <<<"$got"; then
      echo "not ok - $name: expected a failure naming the missing entry, got rc $rc: $got"; failures=$((failures + 1)); return
    fi
  else
    local want_files=() want
    while [ $# -gt 0 ]; do
      want_files+=("$1")
      want=$(printf '%s\n' "$2")
      if [ $rc -ne 0 ] || [ "$(cat "$out/$1" 2>/dev/null)" != "$want" ]; then
        echo "not ok - $name: $1 is"; cat "$out/$1" 2>/dev/null || echo "$got"; failures=$((failures + 1)); return
      fi
      shift 2
    done
    if [ "$(cd "$out" && ls | tr '\n' ' ')" != "${want_files[*]} " ]; then
      echo "not ok - $name: wrote $(ls "$out")"; failures=$((failures + 1)); return
    fi
  fi
  echo "ok - $name"
}

check vendor-sorted-first \
  "sources.list.d/aaa-vendor.sources=$vendor" "sources.list.d/debian.sources=$debian" -- \
  debian.sources "${debian/Types: deb/Types: deb-src}"
check two-stanzas-one-disabled \
  "sources.list.d/debian.sources=$debian

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Enabled: no
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" -- \
  debian.sources "${debian/Types: deb/Types: deb-src}"
check no-signed-by-uri-decides \
  "sources.list.d/aaa-vendor.sources=Types: deb
URIs: https://vendor.example/apt
Suites: bookworm
Components: main" \
  "sources.list.d/debian.sources=Types: deb
URIs: http://mirror.example/debian/
Suites: bookworm
Components: main" -- \
  debian.sources "Types: deb-src
URIs: http://mirror.example/debian/
Suites: bookworm
Components: main"
check one-line-sources-list \
  "sources.list=# a comment
deb [arch=amd64 signed-by=/etc/apt/keyrings/vendor.gpg] https://vendor.example/apt bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main
deb-src http://mirror.example/other bookworm main" -- \
  debian.list "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main"
check one-line-by-uri \
  "sources.list=deb https://vendor.example/apt bookworm main
deb [arch=amd64] http://mirror.example/debian bookworm main" -- \
  debian.list "deb-src [arch=amd64] http://mirror.example/debian bookworm main"
check only-a-vendor "sources.list.d/vendor.sources=${vendor/debian/apt}" -- fails
check debian-disabled \
  "sources.list.d/debian.sources=$debian
Enabled: no" -- fails
check nothing -- fails

[ $failures -eq 0 ] && echo "# debian-source: all cases pass" || echo "# debian-source: $failures failing"
exit $((failures > 0))
