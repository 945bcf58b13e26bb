#!/usr/bin/env bash
# Runs live_page_bench under a private Xvfb (no TCP).
#   bench/live_page/run_bench.sh <live_page_bench> [runs] [cpu seconds]
set -euo pipefail
bench=$(realpath "$1"); shift
tmp=$(mktemp -d)
source "$(dirname "$0")/../../tests/support/peers/private_xvfb.sh"
start_private_xvfb "$tmp"
trap 'kill "$QZ_XVFB_PID" 2>/dev/null; wait "$QZ_XVFB_PID" 2>/dev/null || true; rm -rf "$tmp"' EXIT
QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" XDG_CONFIG_HOME=$tmp \
  QZOPENSDK_SAFE_CODE=dmts "$bench" "$@"
