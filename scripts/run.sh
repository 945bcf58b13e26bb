#!/usr/bin/env bash
# Installs what is needed, builds the release flavour and runs the main program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
if [ -x "$root/build/release/bin/sdkdemo" ]; then
  exec "$root/build/release/bin/sdkdemo" "$@"
elif [ -x "$root/build/release/tests/capi/capi_demo" ]; then
  exec "$root/build/release/tests/capi/capi_demo" "$@"
else
  echo "built: $(ls "$root/build/release"/*.so 2>/dev/null | xargs -n1 basename | tr '\n' ' ')"
fi
