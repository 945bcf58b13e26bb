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
# A few channels for the devices list (one offline, one that asks for its
# key); their covers come over plain HTTP on port 8080 of the namespace, made
# with ffmpeg when it is installed (the default cover shows otherwise).
covers=""
for k in 0 1 2 3 4; do
  if command -v ffmpeg >/dev/null && ffmpeg -loglevel error -f lavfi -i "testsrc2=size=320x180:rate=1" \
       -vf "hue=h=$((k * 70))" -frames:v 1 -y "$work/cover$k.jpg" </dev/null; then
    covers+=" {\"path\": \"/cover/$k\", \"plain\": true, \"contentType\": \"image/jpeg\", \"bodyFile\": \"$work/cover$k.jpg\"},"
  fi
done
channel() {  # channel <n> <online> <encryptMode>
  printf '{"deviceId": "DEMO%05d", "deviceTag": "demo", "deviceAbility": "PTZ", "encryptMode": %d, "mode": 1,
   "channels": [{"channelName": "Camera %d", "channelPicUrl": "http://127.0.0.1:8080/cover/%d", "channelId": 0,
   "online": %d}]}' "$1" "$3" "$1" "$1" "$2"
}
cat > "$work/answers.json" <<JSON
{"answers": [$covers
 {"path": "/openapi/accessToken", "code": "0", "data": {"accessToken": "at.local-simulator"}},
 {"path": "/openapi/userTokenByAccount", "code": "0", "data": {"userToken": "ut.local-simulator"}},
 {"path": "/openapi/userBindNoVerify", "code": "0"},
 {"path": "/openapi/deviceList", "code": "0", "data": {"devices": [$(channel 0 1 0), $(channel 1 1 0), $(channel 2 0 0),
   $(channel 3 1 1), $(channel 4 1 0)]}},
 {"path": "/openapi/shareDeviceList", "code": "0", "data": {"devices": []}},
 {"path": "/openapi/beAuthDeviceList", "code": "0", "data": {"devices": []}},
 {"path": "/openapi/unBindDevice", "code": "0"}
]}
JSON
# The kit signs as its own client type, the token client as the app: the
# simulator answers both without checking signatures.
mkfifo "$work/sim.in" "$work/sim.out"
"$build/sim/openapi/openapi-sim" --http-port 8080 --https-port 443 --throwaway-ca --answers "$work/answers.json" --no-signature-check \
  < "$work/sim.in" > "$work/sim.out" 2>"$state/openapi-sim.log" &
sim=$!
exec 7>"$work/sim.in"   # the simulator runs while this stays open
exec 8<"$work/sim.out"
read -r -t 30 caline <&8 || { echo "the Open API simulator did not start:"; cat "$state/openapi-sim.log"; exit 1; }
ca=${caline#ca }
cp "$ca" "$work/ca.pem"
read -r -t 30 httpline <&8 || true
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
