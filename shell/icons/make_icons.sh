#!/usr/bin/env bash
# Draws the application icon and writes the bundle icons beside this script.
# Run by hand when the icon changes; the outputs are committed. Needs
# ImageMagick and python3.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 1024 px master: a rounded square with a diagonal gradient and a white "Z"
# drawn as a polygon, so that no font is involved.
convert -size 1024x1024 xc:none \
  \( -size 1448x1448 gradient:'#1fb6a6-#2453c9' -rotate -45 +repage -gravity center -crop 1024x1024+0+0 +repage \) \
  \( -size 1024x1024 xc:black -fill white -draw 'roundrectangle 48,48 975,975 200,200' \) \
  -delete 0 -alpha off -compose CopyOpacity -composite "$tmp/base.png"
convert "$tmp/base.png" -fill white -stroke none \
  -draw 'polygon 280,270 744,270 744,370 420,654 744,654 744,754 280,754 280,654 604,370 280,370' \
  -fill 'rgba(255,255,255,0.35)' -draw 'circle 800,224 800,260' \
  "$tmp/master.png"

for s in 16 24 32 48 64 128 256 512; do
  convert "$tmp/master.png" -filter Lanczos -resize ${s}x${s} -strip PNG32:"$tmp/$s.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
convert "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" icon.ico

# ICNS: the "icns" header and one PNG entry per type (ic07 128, ic08 256,
# ic09 512, ic11 32 for 16@2x, ic12 64 for 32@2x, ic13 256 for 128@2x).
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b'ic11', 32), (b'ic12', 64), (b'ic07', 128), (b'ic08', 256), (b'ic13', 256), (b'ic09', 512)]
body = b''
for kind, size in entries:
    data = open(f'{tmp}/{size}.png', 'rb').read()
    body += kind + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
