#!/usr/bin/python3
# Reads a TS or PS file with one of GStreamer's demultiplexers and prints one
# line per elementary stream: "stream <caps name> <buffers>" (with --keys
# also "<key buffers>"), then one "warning <text>" line per warning or error
# of the pipeline, and "done" after end of stream.
#   gst_demux_read.py [--keys] tsdemux|mpegpsdemux FILE
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

args = sys.argv[1:]
keys = args[0] == "--keys"
if keys:
    args = args[1:]
Gst.init(None)
pipeline = Gst.parse_launch("filesrc name=src ! %s name=demux" % args[0])
pipeline.get_by_name("src").set_property("location", args[1])
streams = []


def on_pad(demux, pad):
    caps = pad.get_current_caps() or pad.query_caps(None)
    info = {"name": caps.get_structure(0).get_name(), "count": 0, "keys": 0}
    streams.append(info)
    sink = Gst.ElementFactory.make("fakesink")
    sink.set_property("sync", False)
    sink.set_property("async", False)
    pipeline.add(sink)
    sink.sync_state_with_parent()

    def probe(p, probe_info):
        info["count"] += 1
        if not probe_info.get_buffer().has_flags(Gst.BufferFlags.DELTA_UNIT):
            info["keys"] += 1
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
    if keys:
        print("stream %s %d %d" % (s["name"], s["count"], s["keys"]))
    else:
        print("stream %s %d" % (s["name"], s["count"]))
for n in notes:
    print("warning " + n.replace("\n", " "))
print("done")
