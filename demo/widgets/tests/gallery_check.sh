#!/usr/bin/env bash
# The widget gallery under a private Xvfb at scale factors 1 and 2: every
# widget drawn in both, at the same logical place.
#   gallery_check.sh <widget_gallery> <skins folder> <output folder>
set -euo pipefail
gallery=$1; skins=$2; out=$3
if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed (Debian package xvfb)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
rm -rf "$out"; mkdir -p "$out"
source "$(dirname "$0")/../../../tests/support/peers/private_xvfb.sh"
start_private_xvfb "$out"
# Under AddressSanitizer: the session bus library's process-long allocation is not ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
# The X keyboard library reads its keymap names with strndup past the reply it
# was given (seen with some X servers' keymaps); not ours, and the sanitizer's
# strndup check would stop the run inside Qt's start-up.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_strndup=0"
for scale in 1 2; do
  (cd "$skins" && QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$gallery" "$out/scale$scale")
done
if ! diff -u "$out/scale1/rects.txt" "$out/scale2/rects.txt"; then
  echo "FAILED: the widgets' logical places differ between the scale factors"
  exit 1
fi
echo "gallery: $(wc -l < "$out/scale1/rects.txt") widgets drawn at the same places at scale 1 and 2"
