#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Draws the program's icon (a night sky over a horizon, a crescent moon, stars and
# a meter's dial) as dist/duskel.png, 256 x 256. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 256x256 xc:none \
    \( -size 256x256 gradient:'#0b1030-#2a3f7a' \) -compose over -composite \
    \( -size 256x256 xc:none -fill white -draw "roundrectangle 0,0 255,255 44,44" \) \
    -compose DstIn -composite -compose over \
    \( -size 256x256 xc:none -fill '#f4e9b0' -draw "circle 168,84 168,40" \
       \( -size 256x256 xc:none -fill black -draw "circle 190,70 190,30" \) \
       -compose DstOut -composite \) -compose over -composite \
    -fill white -draw "circle 60,60 60,63" -draw "circle 96,40 96,42" \
    -draw "circle 40,120 40,122" -draw "circle 120,110 120,112" -draw "circle 214,150 214,152" \
    -fill '#0a0f25' -draw "path 'M 0,200 Q 64,170 128,190 T 256,180 L 256,212 Q 256,256 212,256 L 44,256 Q 0,256 0,212 Z'" \
    -stroke '#7fd1ff' -strokewidth 10 -fill none -draw "path 'M 81,183 A 50,50 0 0,1 175,183'" \
    -stroke '#ffb347' -strokewidth 8 -draw "line 128,200 160,166" \
    -stroke none -fill '#ffb347' -draw "circle 128,200 128,208" \
    duskel.png
