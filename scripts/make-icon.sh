#!/usr/bin/env bash
# Draws the application's icon: Resources/icon.svg (the scalable picture) and, rendered from it,
# Resources/icon-N.png in the hicolor sizes that desktops look for. A firmware image (the
# orange arrow, the logo's accent colour) going into the device's chip, on the logo's dark
# panel. The 256-pixel picture is also the window's own icon. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
resources="$root/Resources"
sizes=(16 22 24 32 48 64 128 256)

cat > "$resources/icon.svg" <<'SVG'
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="8" y="8" width="240" height="240" rx="44" fill="#202020"/>
  <rect x="18" y="18" width="220" height="220" rx="36" fill="#2c2c2c"/>
  <g fill="#8a8a8a">
    <rect x="56" y="130" width="24" height="10" rx="3"/>
    <rect x="56" y="152" width="24" height="10" rx="3"/>
    <rect x="56" y="174" width="24" height="10" rx="3"/>
    <rect x="56" y="196" width="24" height="10" rx="3"/>
    <rect x="176" y="130" width="24" height="10" rx="3"/>
    <rect x="176" y="152" width="24" height="10" rx="3"/>
    <rect x="176" y="174" width="24" height="10" rx="3"/>
    <rect x="176" y="196" width="24" height="10" rx="3"/>
  </g>
  <rect x="74" y="120" width="108" height="96" rx="10" fill="#f2f2f2"/>
  <rect x="102" y="146" width="52" height="44" rx="4" fill="#2c2c2c"/>
  <g fill="#e8a33d">
    <rect x="114" y="30" width="28" height="48" rx="4"/>
    <polygon points="84,72 172,72 128,114"/>
  </g>
</svg>
SVG

for size in "${sizes[@]}"; do
    rsvg-convert --width "$size" --height "$size" --format png "$resources/icon.svg" \
        | convert png:- -strip -define png:color-type=6 "$resources/icon-$size.png"
done
