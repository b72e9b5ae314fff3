#!/usr/bin/env bash
# Writes a deb-src copy of the machine's Debian archive entries into OUT_DIR
# (debian.sources and/or debian.list), for fetching the Lua source without
# touching apt's own configuration. Other vendors' entries are left out: an
# entry is Debian's when it is signed by Debian's archive keyring; when no
# entry names a keyring so, when its URI is a Debian archive (…/debian).
# Usage: debian-source.sh OUT_DIR [APT_CONFIG_DIR, default /etc/apt]
set -euo pipefail
out=$1
etc=${2:-/etc/apt}
mkdir -p "$out"
shopt -s nullglob
sources=("$etc"/sources.list.d/*.sources)
lists=("$etc"/sources.list "$etc"/sources.list.d/*.list)
existing_lists=()
for f in "${lists[@]}"; do [ -f "$f" ] && existing_lists+=("$f"); done

# deb822 stanzas that are enabled and match the rule, with Types: deb-src.
pick_stanzas() {
  [ ${#sources[@]} -gt 0 ] || return 0
  awk -v rule="$1" 'BEGIN { RS = "" }
    {
      n = split($0, line, "\n"); keep = 0; types = 0; text = ""
      for (i = 1; i <= n; i++) {
        l = line[i]
        if (l ~ /^[Ee]nabled:[ \t]*[Nn]o/) { keep = -1 }
        if (l ~ /^[Tt]ypes:/) { types = 1; l = "Types: deb-src" }
        if (keep == 0 && rule == "keyring" && l ~ /^[Ss]igned-[Bb]y:.*debian-archive-keyring/) keep = 1
        if (keep == 0 && rule == "uri" && l ~ /^URIs:/ && l ~ /\/debian\/?([ \t]|$)/) keep = 1
        text = text l "\n"
      }
      if (keep == 1 && types) printf "%s\n", text
    }' "${sources[@]}"
}

# One-line entries ("deb [options] URI suite components") as deb-src lines.
pick_lines() {
  [ ${#existing_lists[@]} -gt 0 ] || return 0
  awk -v rule="$1" '
    $1 != "deb" { next }
    rule == "keyring" && /\[[^]]*signed-by=[^] ]*debian-archive-keyring/ { keep = 1 }
    rule == "uri" {
      uri = $2; if (uri ~ /^\[/) { for (i = 2; i <= NF && $i !~ /\]$/; i++); uri = $(i + 1) }
      keep = (uri ~ /\/debian\/?$/)
    }
    keep { sub(/^deb/, "deb-src"); print }
    { keep = 0 }' "${existing_lists[@]}"
}

for rule in keyring uri; do
  stanzas=$(pick_stanzas "$rule")
  lines=$(pick_lines "$rule")
  if [ -n "$stanzas" ] || [ -n "$lines" ]; then
    rm -f "$out/debian.sources" "$out/debian.list"
    [ -z "$stanzas" ] || printf '%s\n' "$stanzas" >"$out/debian.sources"
    [ -z "$lines" ] || printf '%s\n' "$lines" >"$out/debian.list"
    exit 0
  fi
done
echo "No Debian archive entry in $etc/sources.list or $etc/sources.list.d/: none is" >&2
echo "signed by debian-archive-keyring and none has a .../debian URI. Add the Debian" >&2
echo "archive to apt's sources, or put the lua5.1 source package into deps/lua5.1." >&2
exit 1
