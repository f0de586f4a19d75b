#!/bin/sh
# Writes a reproducible screen picture for the capture bench.
#   content.sh ui|photo WIDTH HEIGHT OUT.png
# ui: an editor-like window: title bar, sidebar with a file list, code text in three colours,
#     a status bar. photo: a seeded plasma fractal with fine noise, like a photograph.
set -eu
kind=$1 width=$2 height=$3 out=$4
convert=/usr/bin/convert

case $kind in
photo)
  "$convert" -size "${width}x${height}" -seed 42 plasma:fractal -depth 8 "$out"
  ;;
ui)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  lines=$((height / 26))
  awk -v n="$lines" 'BEGIN {
    for (i = 1; i <= n; i++) {
      indent = substr("                ", 1, (i % 5) * 4)
      if (i % 7 == 0) printf "%s// step %d: keep the buffer for the next capture\n", indent, i
      else if (i % 3 == 0) printf "%sconst std::size_t row_%d = stride * %d + offset_%d;\n", indent, i, i % 13, i
      else printf "%sif (value_%d > limit) return encode(image, out_%d, error);\n", indent, i, i
    }
  }' > "$work/code.txt"
  awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "  file_%02d.cpp\n", i }' > "$work/files.txt"
  side=$((width / 7))
  "$convert" -size "${width}x${height}" xc:'#fafafa' \
    -fill '#1f2937' -draw "rectangle 0,0 $width,44" \
    -fill '#eef0f3' -draw "rectangle 0,44 $side,$height" \
    -fill '#2563eb' -draw "rectangle 0,$((44 + 26 * 3)) $side,$((44 + 26 * 4))" \
    -fill '#e5e7eb' -draw "rectangle 0,$((height - 30)) $width,$height" \
    -font DejaVu-Sans -pointsize 18 -fill '#f9fafb' -annotate +16+29 'main.cpp — pinlo' \
    -font DejaVu-Sans -pointsize 17 -fill '#374151' -annotate +12+70 "$(cat "$work/files.txt")" \
    -font DejaVu-Sans-Mono -pointsize 19 -fill '#111827' -annotate "+$((side + 40))+70" "$(cat "$work/code.txt")" \
    -font DejaVu-Sans-Mono -pointsize 19 -fill '#7c3aed' -annotate "+$((side + 40 + width / 2))+83" "$(cat "$work/code.txt")" \
    -depth 8 "$out"
  ;;
*)
  echo "usage: $0 ui|photo WIDTH HEIGHT OUT.png" >&2
  exit 2
  ;;
esac
