#!/usr/bin/env bash
# Installs what building and running need, builds the release flavour and runs
# the main program, sdkdemo, against the Open API simulator and the simulated
# device's RTSP server on this machine (without a display: under Xvfb, with a
# screenshot).
# `scripts/run.sh live` plays live video through the C interface instead
# (rtsp_live_demo). `scripts/run.sh tunnel [--relay]` plays a device behind
# the P2P tunnel (tunnel_live_demo: the P2P server and relay simulators, the
# device end and gst-rtsp-server; built with the tests, in build/asan).
# `scripts/run.sh device` plays live video as `live` does, from the simulated
# device's own RTSP server (the kit's server) in place of gst-rtsp-server.
# `scripts/run.sh netsdk` plays live video from the device simulator through
# the device network library (a platform-0 device behind the P2P tunnel:
# netsdk_live_demo, built with the tests, in build/asan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = tunnel ]; then
  shift
  "$root/scripts/install-deps.sh" build runtime test
  "$root/scripts/build.sh" asan tunnel_live_demo
  exec "$root/build/asan/bin/tunnel_live_demo" "$@"
fi
if [ "${1:-}" = netsdk ]; then
  shift
  "$root/scripts/install-deps.sh" build runtime test
  "$root/scripts/build.sh" asan netsdk_live_demo
  exec "$root/build/asan/bin/netsdk_live_demo" "$@"
fi
"$root/scripts/install-deps.sh" build runtime demo
"$root/scripts/build.sh" release
if [ "${1:-}" = live ]; then
  shift
  exec "$root/build/release/bin/rtsp_live_demo" "$@"
fi
if [ "${1:-}" = device ]; then
  shift
  exec "$root/build/release/bin/rtsp_live_demo" --device-sim "$@"
fi
exec bash "$root/scripts/sdkdemo_local.sh" "$root/build/release"
