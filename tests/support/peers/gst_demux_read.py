#!/usr/bin/python3
# Reads a TS or PS file with one of GStreamer's demultiplexers and prints one
# line per elementary stream: "stream <caps name> <buffers>" (with --keys
# also "<key buffers>"), then one "warning <text>" line per warning or error
# of the pipeline, and "done" after end of stream. With --times each stream
# line ends with the first buffer's time and the end of the last one, in
# seconds.
#   gst_demux_read.py [--keys] [--times] tsdemux|mpegpsdemux|qtdemux FILE
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

args = sys.argv[1:]
keys = args[0] == "--keys"
if keys:
    args = args[1:]
times = args[0] == "--times"
if times:
    args = args[1:]
Gst.init(None)
pipeline = Gst.parse_launch("filesrc name=src ! %s name=demux" % args[0])
pipeline.get_by_name("src").set_property("location", args[1])
streams = []


def on_pad(demux, pad):
    caps = pad.get_current_caps() or pad.query_caps(None)
    info = {"name": caps.get_structure(0).get_name(), "count": 0, "keys": 0, "first": None, "end": None}
    streams.append(info)
    sink = Gst.ElementFactory.make("fakesink")
    sink.set_property("sync", False)
    sink.set_property("async", False)
    pipeline.add(sink)
    sink.sync_state_with_parent()

    def probe(p, probe_info):
        info["count"] += 1
        buf = probe_info.get_buffer()
        if not buf.has_flags(Gst.BufferFlags.DELTA_UNIT):
            info["keys"] += 1
        if buf.pts != Gst.CLOCK_TIME_NONE:
            if info["first"] is None or buf.pts < info["first"]:
                info["first"] = buf.pts
            end = buf.pts + (buf.duration if buf.duration != Gst.CLOCK_TIME_NONE else 0)
            if info["end"] is None or end > info["end"]:
                info["end"] = end
        return Gst.PadProbeReturn.OK

    pad.add_probe(Gst.PadProbeType.BUFFER, probe)
    pad.link(sink.get_static_pad("sink"))


pipeline.get_by_name("demux").connect("pad-added", on_pad)
loop = GLib.MainLoop()
notes = []


def on_message(bus, msg):
    if msg.type == Gst.MessageType.EOS:
        loop.quit()
    elif msg.type in (Gst.MessageType.WARNING, Gst.MessageType.ERROR):
        err, dbg = msg.parse_warning() if msg.type == Gst.MessageType.WARNING else msg.parse_error()
        notes.append("%s %s" % (err.message, dbg or ""))
        if msg.type == Gst.MessageType.ERROR:
            loop.quit()


bus = pipeline.get_bus()
bus.add_signal_watch()
bus.connect("message", on_message)
pipeline.set_state(Gst.State.PLAYING)
GLib.timeout_add_seconds(120, loop.quit)
loop.run()
pipeline.set_state(Gst.State.NULL)
for s in streams:
    line = "stream %s %d" % (s["name"], s["count"])
    if keys:
        line += " %d" % s["keys"]
    if times:
        line += " %.3f %.3f" % ((s["first"] or 0) / 1e9, (s["end"] or 0) / 1e9)
    print(line)
for n in notes:
    print("warning " + n.replace("\n", " "))
print("done")
