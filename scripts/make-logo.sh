#!/usr/bin/env bash
# Draws Resources/logo.png: the maker's name in clean type on the panel's dark grey,
# 580 x 134, 8-bit RGB without alpha. Needs ImageMagick and the DejaVu fonts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
light=/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf

convert -size 580x134 xc:'#202020' \
    -fill '#2c2c2c' -draw "roundrectangle 6,6 573,127 14,14" \
    -fill "#e8a33d" -draw "rectangle 38,32 45,102" -fill "#4a4a4a" -draw "rectangle 380,38 381,96" \
    -font "$font" -pointsize 58 -kerning 8 -fill '#f2f2f2' -annotate +68+92 'VELMIR' \
    -font "$light" -pointsize 20 -kerning 4 -fill '#b8b8b8' -annotate +398+64 'TW38' \
    -font "$light" -pointsize 14 -kerning 1 -fill '#8a8a8a' -annotate +398+90 'firmware updater' \
    -alpha off -strip -define png:color-type=2 -define png:bit-depth=8 -interlace none \
    "$root/Resources/logo.png"
