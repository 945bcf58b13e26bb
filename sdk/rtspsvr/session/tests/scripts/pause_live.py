#!/usr/bin/python3
# Plays a live RTSP stream with GStreamer's rtspsrc over TCP, pauses for a
# second and plays on. Prints the stream time of every picture it takes as
# "<phase> <nanoseconds>" (times from the RTP timestamps alone); exits 1 when
# pictures stop coming.
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

Gst.init(None)
pipe = Gst.parse_launch(
    "rtspsrc protocols=tcp latency=100 buffer-mode=none location=%s ! rtph264depay ! h264parse ! "
    "appsink name=sink sync=true" % sys.argv[1])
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
ok = pull("before", 10)
pipe.set_state(Gst.State.PAUSED)
time.sleep(1)  # the pause a viewer makes
pipe.set_state(Gst.State.PLAYING)
ok = ok and pull("after", 10)
pipe.set_state(Gst.State.NULL)
sys.exit(0 if ok else 1)
