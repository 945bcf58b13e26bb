#!/usr/bin/env bash
# Installs what building and running need, builds the release flavour and runs
# the main program, sdkdemo, against the Open API simulator on this machine.
# `scripts/run.sh live` plays live video through the C interface instead
# (rtsp_live_demo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build runtime demo
"$root/scripts/build.sh" release
if [ "${1:-}" = live ]; then
  shift
  exec "$root/build/release/bin/rtsp_live_demo" "$@"
fi
exec bash "$root/scripts/sdkdemo_local.sh" "$root/build/release"
