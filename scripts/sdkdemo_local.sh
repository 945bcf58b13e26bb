#!/usr/bin/env bash
# Starts sdkdemo against the Open API simulator and the simulated device's
# RTSP server (the kit's own server, rtsp-device-sim) on one machine. All run
# in a network namespace of their own, where the simulator serves HTTPS on
# 127.0.0.1:443 (the port on which the demo's token client speaks HTTPS too)
# with a throw-away CA that sdkdemo gets through --ca-file, and hands out the
# device's RTSP address as every channel's relay. The window reaches the
# desktop through the display's socket file. Without a display, sdkdemo runs
# under a private Xvfb: the script writes a screenshot once the window is up,
# prints its path and ends (QZ_RUN_SECONDS=n keeps it running n seconds
# first). sdkdemo's settings, log and files go to
# ${XDG_STATE_HOME:-~/.local/state}/qzopensdk/sdkdemo, never into the tree;
# ending the script stops everything it started.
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
mkdir -p "$state/run"; chmod 700 "$state"
ln -sfn "$build/bin/Skin" "$state/run/Skin"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# The simulated device's RTSP server: channel 1 at /live.
device_url=""
if [ -x "$build/bin/rtsp-device-sim" ]; then
  mkfifo "$work/dev.in" "$work/dev.out"
  "$build/bin/rtsp-device-sim" < "$work/dev.in" > "$work/dev.out" 2>"$state/rtsp-device-sim.log" &
  pids+=($!)
  exec 5>"$work/dev.in"   # the device runs while this stays open
  exec 6<"$work/dev.out"
  if read -r -t 30 portline <&6 && [ "${portline%% *}" = port ]; then
    device_url="rtsp://127.0.0.1:${portline#port }/live"
  else
    echo "the simulated device did not start (live video will fail):"; cat "$state/rtsp-device-sim.log"
  fi
fi
relay=""
if [ -n "$device_url" ]; then
  relay=' {"path": "/openapi/getServerConfig", "code": "OP1009"},
 {"path": "/openapi/deviceInfo", "code": "0", "data": {"platForm": 2, "keyRule": 1, "port": 37777, "userName": "admin"}},
 {"path": "/openapi/transferStream", "code": "0", "data": {"url": "'"$device_url"'"}},'
fi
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
{"answers": [$covers$relay
 {"path": "/openapi/accessToken", "code": "0", "data": {"accessToken": "at.local-simulator"}},
 {"path": "/openapi/userTokenByAccount", "code": "0", "data": {"userToken": "ut.local-simulator"}},
 {"path": "/openapi/userBindNoVerify", "code": "0"},
 {"path": "/openapi/deviceList", "code": "0", "data": {"devices": [$(channel 0 1 0), $(channel 1 1 0), $(channel 2 0 0),
   $(channel 3 1 1), $(channel 4 1 0)]}},
 {"path": "/openapi/shareDeviceList", "code": "0", "data": {"devices": []}},
 {"path": "/openapi/beAuthDeviceList", "code": "0", "data": {"devices": []}},
 {"path": "/openapi/unBindDevice", "code": "0"},
 {"path": "/openapi/getAlarmMessage", "code": "0", "data": {"alarmCount": 0, "alarms": []}},
 {"path": "/openapi/bindDeviceInfo", "code": "0", "data": {"deviceId": "DEMO00000", "channels": [{"channelId": 0, "alarmStatus": 0}]}},
 {"path": "/openapi/getStorageStrategy", "code": "0", "data": {"status": 0}},
 {"path": "/openapi/deviceVersionList", "code": "0", "data": {"versions": []}},
 {"path": "/openapi/queryCloudRecordNum", "code": "0", "data": {"count": 0}},
 {"path": "/openapi/queryLocalRecordNum", "code": "0", "data": {"count": 0}}
]}
JSON
# The kit signs as its own client type, the token client as the app: the
# simulator answers both without checking signatures.
mkfifo "$work/sim.in" "$work/sim.out"
"$build/sim/openapi/openapi-sim" --http-port 8080 --https-port 443 --throwaway-ca --answers "$work/answers.json" --no-signature-check \
  < "$work/sim.in" > "$work/sim.out" 2>"$state/openapi-sim.log" &
sim=$!
pids+=($sim)
exec 7>"$work/sim.in"   # the simulator runs while this stays open
exec 8<"$work/sim.out"
read -r -t 30 caline <&8 || { echo "the Open API simulator did not start:"; cat "$state/openapi-sim.log"; exit 1; }
ca=${caline#ca }
cp "$ca" "$work/ca.pem"
read -r -t 30 httpline <&8 || true
read -r -t 30 httpsline <&8 || true
echo "qzopensdk sdkdemo: the Open API simulator serves https://127.0.0.1:443 (in a private network namespace)"
echo "sign in with HOST 127.0.0.1, PORT 443 and any APP ID and APP SECRET (the simulator takes every identity)"
[ -n "$device_url" ] && echo "live video comes from the simulated device's RTSP server at $device_url"
echo "the demo's settings, files and the kit's log: $state/run"
cd "$state/run"
set +e
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop: a private Xvfb, a screenshot of the window once it is up.
  source "$root/tests/support/peers/private_xvfb.sh"
  start_private_xvfb "$work" || exit 1
  pids+=($QZ_XVFB_PID)
  trap cleanup EXIT
  QT_QPA_PLATFORM=xcb "$build/bin/sdkdemo" --ca-file "$work/ca.pem" >"$state/sdkdemo.log" 2>&1 &
  demo=$!
  pids=("$demo" "${pids[@]}")
  for _ in $(seq 300); do
    xwininfo -root -tree 2>/dev/null | grep -q '646x424' && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "${QZ_RUN_SECONDS:-}" ] && sleep "$QZ_RUN_SECONDS"
  shot=$state/sdkdemo-$(date +%Y%m%d-%H%M%S).png
  if ! kill -0 "$demo" 2>/dev/null; then
    echo "sdkdemo ended early:"; cat "$state/sdkdemo.log"; exit 1
  fi
  geometry=$(xwininfo -root -tree | grep -m1 -Eo '646x424\+[0-9]+\+[0-9]+')
  size=${geometry%%+*}; at=${geometry#*+}
  # Until the window has painted: a capture of one flat colour is taken again.
  for _ in $(seq 100); do
    ffmpeg -loglevel error -f x11grab -video_size "$size" -i "$DISPLAY+${at/+/,}" -frames:v 1 -y "$shot" </dev/null
    range=$(ffprobe -v error -f lavfi "movie=$shot,signalstats" -show_entries frame_tags=lavfi.signalstats.YMIN,lavfi.signalstats.YMAX -of csv=p=0 2>/dev/null)
    [ -n "$range" ] && [ "${range%%,*}" != "${range##*,}" ] && break
    sleep 0.1
  done
  echo "screenshot: $shot"
  exit 0
fi
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb} "$build/bin/sdkdemo" --ca-file "$work/ca.pem"
exit $?
