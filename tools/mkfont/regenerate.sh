#!/usr/bin/env bash
# Rebuilds the built-in font helv16 from the Debian package xfonts-75dpi (the
# 14-pixel Helvetica face at 75 dpi in ISO 10646-1 encoding: ascent 13,
# descent 3) and the C++ source that embeds it. Needs xfonts-75dpi, pcf2bdf
# and python3 (scripts/install-deps.sh installs the first two).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
pcf=/usr/share/fonts/X11/75dpi/helvR14.pcf.gz
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

zcat "$pcf" > "$tmp/helv16.pcf"
pcf2bdf -o "$tmp/helv16.bdf" "$tmp/helv16.pcf"
python3 "$root/tools/mkfont/mkfont.py" convert "$tmp/helv16.bdf" \
  "$root/kqcore/base/kqutil/fonts/helv16.gz"
python3 "$root/tools/mkfont/mkfont.py" embed "$root/kqcore/base/kqutil/BuiltinFonts.cpp" \
  "helv16.gz=$root/kqcore/base/kqutil/fonts/helv16.gz"
