#!/usr/bin/env bash
# The record playback page's end-to-end test under a private Xvfb (the kit
# draws into the page, the test reads the pictures back from the X server).
#   record_play_window.sh <test program> <output folder> [gtest arguments...]
set -euo pipefail
program=$(realpath "$1"); out=$(realpath -m "$2"); shift 2
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb ffmpeg nginx; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (scripts/packages/test.txt)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done
rm -rf "$out"; mkdir -p "$out"
source "$here/../../../tests/support/peers/private_xvfb.sh"
start_private_xvfb "$out"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/../../widgets/tests/lsan.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_strndup=0"
TZ=UTC0 QT_QPA_PLATFORM=xcb QZ_SHOT_DIR=$out "$program" "$@"
