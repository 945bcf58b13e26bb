#!/usr/bin/env bash
# Installs what building and running need, builds the release flavour and runs
# the main program: until the Qt demo lands, live video from a local
# gst-rtsp-server played through the C interface (rtsp_live_demo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build runtime demo
"$root/scripts/build.sh" release
if [ -x "$root/build/release/bin/sdkdemo" ]; then
  exec "$root/build/release/bin/sdkdemo" "$@"
fi
exec "$root/build/release/bin/rtsp_live_demo" "$@"
