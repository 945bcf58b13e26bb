#!/usr/bin/python3
# Plays an RTSP recording with GStreamer's rtspsrc over TCP, seeks to 30 s,
# pauses for 2 s and resumes. Prints the stream time of every picture it
# takes as "<phase> <nanoseconds>" (times from the RTP timestamps alone, no
# arrival-time smoothing); exits 1 when pictures stop coming.
# The sink does not wait for a picture to finish a state change: once our
# server has answered PAUSE no picture comes, and a pause that had taken the
# last one before it would never complete, so the resume's PLAY never left.
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

Gst.init(None)
pipe = Gst.parse_launch(
    "rtspsrc protocols=tcp latency=100 buffer-mode=none location=%s ! rtph264depay ! h264parse ! appsink name=sink sync=true async=false"
    % sys.argv[1])
sink = pipe.get_by_name("sink")


def pull(phase, count):
    for _ in range(count):
        sample = sink.emit("try-pull-sample", 20 * Gst.SECOND)
        if sample is None:
            print("timeout", phase, flush=True)
            return False
        segment = sample.get_segment()
        print(phase, segment.to_stream_time(Gst.Format.TIME, sample.get_buffer().pts), flush=True)
    return True


pipe.set_state(Gst.State.PLAYING)
ok = pull("start", 5)
pipe.get_state(10 * Gst.SECOND)
ok = ok and pipe.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT, 30 * Gst.SECOND)
ok = ok and pull("seek", 10)
pipe.set_state(Gst.State.PAUSED)
time.sleep(2)  # the pause a viewer makes
pipe.set_state(Gst.State.PLAYING)
ok = ok and pull("resume", 10)
pipe.set_state(Gst.State.NULL)
sys.exit(0 if ok else 1)
