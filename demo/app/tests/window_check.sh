#!/usr/bin/env bash
# sdkdemo under a private Xvfb, in a network namespace of its own (the Open
# API simulator serves 127.0.0.1:443 there), with a session bus and an
# unlocked gnome-keyring: sign-in, the settings file and the keyring, the
# Chinese and the international mode, a held reply, the devices walk (live
# video, talk, snapshot, recording, alarms, settings, binding, a cloud record
# played, a device record downloaded; nothing left running), the window
# manager's close, the layout at scale factors 1 and 2, and a desktop
# without a keyring.
#   window_check.sh <window_driver> <bin folder> <output folder>
set -euo pipefail
driver=$(realpath "$1"); bin=$(realpath "$2"); out=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "$1"; [ "${CI:-}" = true ] && exit 1; exit 77; }
for tool in Xvfb dbus-run-session gnome-keyring-daemon secret-tool unshare ip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/packages/test.txt)"
done
if [ -z "${QZ_IN_NETNS:-}" ]; then
  # Our own network namespace (only its loopback exists, and port 443 is
  # ours) and our own /tmp (the X server's display number and sockets can
  # meet no other server's).
  if [ "$(id -u)" = 0 ]; then ns=(unshare -nm); else ns=(unshare -rnm); fi
  "${ns[@]}" true 2>/dev/null || skip "no network namespace can be made here"
  exec env QZ_IN_NETNS=1 "${ns[@]}" --propagation private bash "$0" "$@"
fi
ip link set lo up
mount -t tmpfs -o mode=1777 qz-window-tmp /tmp

rm -rf "$out"; mkdir -p "$out/run" "$out/home"
ln -s "$bin/Skin" "$out/run/Skin"
export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_DATA_HOME=$out/home/.local/share
export XDG_RUNTIME_DIR=$out/home/runtime
mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
export QZOPENSDK_SAFE_CODE=dmts
# Under AddressSanitizer: the session bus library's process-long allocation is not ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/../../widgets/tests/lsan.supp"
# The X keyboard library's strndup past its reply (see the widget gallery's check).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_strndup=0"

source "$here/../../../tests/support/peers/private_xvfb.sh"
start_private_xvfb "$out"
export QT_QPA_PLATFORM=xcb

fail=0
expect() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
run() {  # run <scenario> [VAR=value...]: the driver in the work folder
  local s=$1; shift
  local dir=$out/$s${RUN_TAG:-}
  mkdir -p "$dir"
  echo "== $s${RUN_TAG:-}"
  (cd "$out/run" && exec env "$@" "$driver" "$s" "$dir") >"$dir/log" 2>&1 &
  local pid=$! dog rc
  # A deadline for each run: a hang leaves its threads' stacks and fails this run only.
  ( trap 'kill "$nap" 2>/dev/null; exit 0' TERM; sleep 90 & nap=$!; wait "$nap"
    if kill -0 "$pid" 2>/dev/null; then
      command -v gdb >/dev/null && gdb -p "$pid" -batch -ex 'thread apply all bt' >"$dir/stacks" 2>&1
      kill -9 "$pid"; fi ) &
  dog=$!
  wait "$pid" && rc=0 || rc=$?
  kill "$dog" 2>/dev/null; wait "$dog" 2>/dev/null || true
  if [ "$rc" = 0 ]; then
    grep -E '^(ok|FAILED)' "$dir/log" || true
  else
    cat "$dir/log"; [ -f "$dir/stacks" ] && grep -E '^(Thread|#)' "$dir/stacks" | head -80
    echo "FAILED: scenario $s${RUN_TAG:-} ($rc)"; fail=1
  fi
}
# What the walk starts (peers, servers, the driver) and is still running in
# this network namespace, one a line.
leftovers() {
  local me p c
  me=$(readlink /proc/self/ns/net)
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$me" ] || continue
    c=$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null) || continue
    case "${c%% *}" in */python3*|python3*|*nginx*|*/device_record_server|*/window_driver|*/rtsp-device-sim)
      echo "${p#/proc/} $c" ;; esac
  done
}
cfg=$out/run/LoginInfo.cfg
secret=AppSecret-never-logged-91

# Everything that needs the keyring runs inside one session bus.
cat > "$out/session.sh" <<'INNER'
printf 'window-check' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The keyring answers, unlocked (a locked one would wait for a prompt).
if ! printf probe | timeout 20 secret-tool store --label=probe qzopensdk-window-check probe; then
  echo "FAILED: the session's keyring does not answer"; exit 1
fi
source "$1"
INNER
cat > "$out/steps.sh" <<STEPS
$(declare -f expect run leftovers)
out='$out'; driver='$driver'; cfg='$cfg'; secret='$secret'; fail=0
lookup() { secret-tool lookup server qzopensdk-sdkdemo user "appSecret:demo-app-7" 2>/dev/null || true; }

# With our Chinese translation, except where the international mode is the point.
cp "$bin/lang/ch.qm" "\$out/run/ch.qm"
# First start: no settings file; sign in, close; the secret goes to the keyring only.
run admin
expect "LoginInfo.cfg holds host, port, app id and an empty fourth line" '[ "\$(cat "\$cfg")" = "\$(printf "127.0.0.1\n443\ndemo-app-7\n")" ] && [ "\$(wc -l < "\$cfg")" = 4 ]'
expect "the secret is in the keyring" '[ "\$(lookup)" = "\$secret" ]'
expect "no file holds the secret" '! grep -rqF "\$secret" "\$out/run" "\$HOME"'
# Second start: all four values come back.
run again
# An older file with the secret as its fourth token: read, moved, rewritten.
secret-tool clear server qzopensdk-sdkdemo user "appSecret:demo-app-7" || true
printf '127.0.0.1\n443\ndemo-app-7\n%s\n' "\$secret" > "\$cfg"
run again
expect "the older file was rewritten without the secret" '! grep -qF "\$secret" "\$cfg"'
expect "the older file's secret moved into the keyring" '[ "\$(lookup)" = "\$secret" ]'
run user
run hold
rm -rf "\$out/run/data"
run devices
snap=\$(sed -n 's/^snapshot //p' "\$out/devices/log"); rec=\$(sed -n 's/^recording //p' "\$out/devices/log")
expect "the snapshot is a JPEG picture (ffprobe)" '[ -n "\$snap" ] && ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width -of csv=p=0 "\$snap" | grep -Eq "^mjpeg,[1-9]"'
expect "the recording is an MP4 with video frames (ffprobe)" '[ -n "\$rec" ] && [ "\$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "\$rec")" -gt 0 ]'
dl=\$(sed -n 's/^download //p' "\$out/devices/log")
expect "the downloaded device record is an MP4 of about 4 s (ffprobe)" '[ -n "\$dl" ] && ffprobe -v error -select_streams v:0 -show_entries stream=codec_name:format=duration -of csv=p=0 "\$dl" | tr "\n" " " | grep -Eq "h264.* [34]\.[0-9]+"'
expect "no log holds the typed device key or the app secret" '! grep -rqaE "Walk-key-never-logged-8|\$secret" "\$out/devices/log" "\$out/run/log"'
expect "nothing the walk started is left running" '[ -z "\$(leftovers)" ]'
expect "a held request ends with the program" '[ -f "\$out/hold/log" ]'
run wmclose
expect "the window manager's close saves the settings too" '[ "\$(sed -n 3p "\$cfg")" = demo-app-7 ] && [ "\$(secret-tool lookup server qzopensdk-sdkdemo user appSecret:demo-app-7)" = Secret-of-wm-close-77 ]'
expect "the window's place is kept" 'grep -q "pos=@Point(40 30)" "\$HOME/.config/qzopensdk/sdkdemo.conf"'
expect "the settings hold no secret" '! grep -qE "Secret-of-wm-close-77|\$secret" "\$HOME/.config/qzopensdk/sdkdemo.conf"'
run chinese
rm "\$out/run/ch.qm"
run international
cp "$bin/lang/ch.qm" "\$out/run/ch.qm"
run layout QT_SCALE_FACTOR=1
mv "\$out/layout" "\$out/layout1"
run layout QT_SCALE_FACTOR=2
mv "\$out/layout" "\$out/layout2"
expect "the pages keep their layout at scale factor 2" 'diff <(grep -v ^capture "\$out/layout1/rects.txt") <(grep -v ^capture "\$out/layout2/rects.txt")'
expect "the capture at scale factor 2 is twice as large" 'grep -q "^capture 646x424" "\$out/layout1/rects.txt" && grep -q "^capture 1292x848" "\$out/layout2/rects.txt"'
exit \$fail
STEPS
dbus-run-session -- bash "$out/session.sh" "$out/steps.sh" || fail=1

# No session bus, so no keyring: a warning, the secret in memory only. (An
# address that leads nowhere: no bus is started for the program either.)
echo "== no keyring"
rm -f "$cfg"
RUN_TAG=-nokeyring run wmclose DBUS_SESSION_BUS_ADDRESS="unix:path=$out/no-bus"
expect "without a keyring the program warns" 'grep -q "kept in memory only" "$out/wmclose-nokeyring/log"'
expect "without a keyring no file holds the secret" '! grep -rqF Secret-of-wm-close-77 "$out/run" "$HOME/.config"'
expect "without a keyring the file still has host, port and app id" '[ "$(sed -n 3p "$cfg")" = demo-app-7 ] && [ -z "$(sed -n 4p "$cfg")" ]'
exit $fail
