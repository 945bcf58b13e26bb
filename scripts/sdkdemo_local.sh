#!/usr/bin/env bash
# Starts sdkdemo against the Open API simulator on one machine. Both run in a
# network namespace of their own, where the simulator serves HTTPS on
# 127.0.0.1:443 (the port on which the demo's token client speaks HTTPS too)
# with a throw-away CA that sdkdemo gets through --ca-file. The window
# reaches the desktop through the display's socket file.
#   scripts/sdkdemo_local.sh [build folder]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
if [ -z "${QZ_IN_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec env QZ_IN_NETNS=1 "${ns[@]}" bash "$0" "$build"
fi
ip link set lo up
state=${XDG_STATE_HOME:-$HOME/.local/state}/qzopensdk/sdkdemo
mkdir -p "$state"; chmod 700 "$state"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cat > "$work/answers.json" <<'JSON'
{"answers": [
 {"path": "/openapi/accessToken", "code": "0", "data": {"accessToken": "at.local-simulator"}},
 {"path": "/openapi/userTokenByAccount", "code": "0", "data": {"userToken": "ut.local-simulator"}},
 {"path": "/openapi/userBindNoVerify", "code": "0"}
]}
JSON
# The kit signs as its own client type, the token client as the app: the
# simulator answers both without checking signatures.
mkfifo "$work/sim.in" "$work/sim.out"
"$build/sim/openapi/openapi-sim" --https-port 443 --throwaway-ca --answers "$work/answers.json" --no-signature-check \
  < "$work/sim.in" > "$work/sim.out" 2>"$state/openapi-sim.log" &
sim=$!
exec 7>"$work/sim.in"   # the simulator runs while this stays open
exec 8<"$work/sim.out"
read -r -t 30 caline <&8 || { echo "the Open API simulator did not start:"; cat "$state/openapi-sim.log"; exit 1; }
ca=${caline#ca }
cp "$ca" "$work/ca.pem"
read -r -t 30 httpsline <&8 || true
echo "qzopensdk sdkdemo: the Open API simulator serves https://127.0.0.1:443 (in a private network namespace)"
echo "sign in with HOST 127.0.0.1, PORT 443 and any APP ID and APP SECRET (the simulator takes every identity)"
echo "the demo's settings: $build/bin/LoginInfo.cfg, the kit's log: $build/bin/log"
cd "$build/bin"
set +e
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb} ./sdkdemo --ca-file "$work/ca.pem"
rc=$?
exec 7>&-
wait "$sim" 2>/dev/null
exit $rc
