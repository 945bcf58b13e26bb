#!/usr/bin/env bash
# Installs what building and running need, builds the release flavour and runs
# the main program (until the Qt demo lands, the C interface's check program).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build runtime
"$root/scripts/build.sh" release
if [ -x "$root/build/release/bin/sdkdemo" ]; then
  exec "$root/build/release/bin/sdkdemo" "$@"
fi
exec "$root/build/release/bin/capi_demo" "$@"
