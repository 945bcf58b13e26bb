#!/usr/bin/env bash
# Live recording and the live stream callback through the C interface:
# rtsp_live_demo plays gst-rtsp-server's H.264 + PCMA stream, records it
# into an MP4 file (QZOpenSDK_VideoPlay_StartRecord .. StopRecord, both
# answering 0) and stores the transport stream of the stream callback; then
# ffprobe and gst-discoverer read both back.
#   record_check.sh DEMO WORKDIR
set -euo pipefail
demo=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
set +e
"$demo" --seconds 4 --log-dir "$work/log" --record "$work/live.mp4" --stream-ts "$work/live.ts" >"$work/demo.txt" 2>&1
status=$?
set -e
cat "$work/demo.txt"
[ "$status" -eq 77 ] && exit 77
fail() { echo "FAILED: $*"; exit 1; }
[ "$status" -eq 0 ] || fail "the demo ended with $status"
# libavcodec's own lines go to the kit's log, never to the program's output.
! grep -q '^\[aac @' "$work/demo.txt" || fail "libavcodec wrote to the program's output"
recorded=$(sed -n 's/^recording stopped: 0, \([0-9.]*\) s recorded$/\1/p' "$work/demo.txt")
[ -n "$recorded" ] || fail "no recording"
probe() { ffprobe -v error -count_packets -select_streams "$2" -show_entries "stream=$3" -of default=nw=1:nk=1 "$1"; }
[ "$(probe "$work/live.mp4" v:0 codec_name)" = h264 ] || fail "no video track"
[ "$(probe "$work/live.mp4" a:0 codec_name)" = aac ] || fail "no audio track"
video=$(probe "$work/live.mp4" v:0 duration)
audio=$(probe "$work/live.mp4" a:0 duration)
pictures=$(probe "$work/live.mp4" v:0 nb_read_packets)
rate=$(probe "$work/live.mp4" v:0 r_frame_rate)
echo "recorded ${recorded} s: video ${video} s (${pictures} pictures at ${rate}), audio ${audio} s"
# The stream runs at 30 pictures a second; the file lasts what its pictures
# last (within one frame), holds the whole time recorded (it starts at the
# key frame before the start) and its sound lasts as long as its pictures
# (within an AAC frame and two pictures: sound that came in after the last
# picture but before the stop is kept, and on a loaded machine the two
# streams' packets arrive up to a picture apart).
awk -v v="$video" -v a="$audio" -v n="$pictures" -v r="$recorded" -v rate="$rate" 'BEGIN {
  split(rate, q, "/"); fps = q[1] / q[2];
  if (fps < 29.5 || fps > 30.5) { print "frame rate " rate; exit 1 }
  if (v - n / fps > 1 / fps || n / fps - v > 1 / fps) { print "duration " v " for " n " pictures"; exit 1 }
  if (v < r - 1 / fps) { print "shorter than the time recorded"; exit 1 }
  if (a - v > 2 / fps + 0.128 || v - a > 2 / fps + 0.128) { print "sound " a " against pictures " v; exit 1 }
}' || fail "timeline"
[ -z "$(ffmpeg -v warning -i "$work/live.mp4" -f null - 2>&1)" ] || fail "ffmpeg warns decoding the recording"
for f in live.mp4 live.ts; do
  kinds=$(gst-discoverer-1.0 "$work/$f" | grep -oE '(video|audio) #' | sort -u | tr '\n' ' ')
  [ "$kinds" = "audio # video # " ] || fail "gst-discoverer sees '$kinds' in $f"
done
echo "ok: the recording and the stream callback's transport stream read back"
