#!/usr/bin/python3
# GStreamer's own ONVIF back-channel client, as a reference for the talk
# benchmark: rtspsrc with backchannel=onvif plays the server's media into
# fakesinks and pushes an A-law 1 kHz tone (8 kHz, 20 ms RTP packets, silent
# until told) into the back channel. Prints "ready" once the back channel is
# set up; then each line on standard input: "tone" turns the tone on and
# prints "tone <monotonic seconds>", "cpu" prints "cpu <process CPU seconds>",
# "quit" ends.
#   /usr/bin/python3 gst_backchannel_client.py URL
# Exit 77 when the bindings are missing.
import ctypes
import re
import resource
import sys
import threading
import time

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstApp", "1.0")
    from gi.repository import GLib, Gst, GstApp  # noqa: E402,F401
except (ImportError, ValueError):
    sys.exit(77)

state = {"stream": -1, "volume": None, "ready": False}
lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


# The push signal takes the sample over (transfer full), which the Python
# bindings cannot hand on: pull and push through the C functions instead.
app = ctypes.CDLL("libgstapp-1.0.so.0")
app.gst_app_sink_pull_sample.restype = ctypes.c_void_p
app.gst_app_sink_pull_sample.argtypes = [ctypes.c_void_p]
gobject = ctypes.CDLL("libgobject-2.0.so.0")
gobject.g_signal_emit_by_name.restype = None


def address(obj):
    """The GObject's own address, as its representation names it."""
    return int(re.search(r"\(\w+ at (0x[0-9a-f]+)\)", repr(obj)).group(1), 16)


def new_sample(sink, src):
    sample = app.gst_app_sink_pull_sample(ctypes.c_void_p(address(sink)))
    if sample and state["stream"] >= 0:
        ret = ctypes.c_int(0)
        gobject.g_signal_emit_by_name(ctypes.c_void_p(address(src)), b"push-backchannel-buffer",
                                      ctypes.c_uint(state["stream"]), ctypes.c_void_p(sample), ctypes.byref(ret))
        if not state["ready"]:
            state["ready"] = True
            say("ready")
    return Gst.FlowReturn.OK


def select_stream(src, index, caps):
    s = caps.get_structure(0)
    if s.has_field("a-sendonly"):
        state["stream"] = index
        back = Gst.parse_launch(
            "audiotestsrc is-live=true wave=sine freq=1000 volume=0 samplesperbuffer=160 name=tone "
            "! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay ! appsink name=out")
        out = back.get_by_name("out")
        # The stream's caps come as application/x-unknown with the
        # description's attributes; the payloader gives plain RTP of it.
        out.set_property("caps", Gst.Caps.from_string(
            "application/x-rtp, media=audio, payload=8, clock-rate=8000, encoding-name=PCMA"))
        out.set_property("emit-signals", True)
        out.connect("new-sample", new_sample, src)
        state["volume"] = back.get_by_name("tone")
        state["back"] = back
        back.set_state(Gst.State.PLAYING)
    return True


def pad_added(src, pad, pipeline):
    sink = Gst.ElementFactory.make("fakesink")
    sink.set_property("async", False)
    pipeline.add(sink)
    sink.sync_state_with_parent()
    pad.link(sink.get_static_pad("sink"))


def main():
    Gst.init(None)
    pipeline = Gst.Pipeline.new()
    src = Gst.ElementFactory.make("rtspsrc")
    src.set_property("location", sys.argv[1])
    src.set_property("backchannel", "onvif")
    src.set_property("protocols", "tcp")
    src.connect("select-stream", select_stream)
    src.connect("pad-added", pad_added, pipeline)
    pipeline.add(src)
    pipeline.set_state(Gst.State.PLAYING)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    for line in sys.stdin:
        word = line.strip()
        if word == "tone" and state["volume"] is not None:
            # 12000 of 32767, as the kit's capture in the benchmark.
            state["volume"].set_property("volume", 12000 / 32767)
            say("tone %.6f" % time.monotonic())
        elif word == "cpu":
            u = resource.getrusage(resource.RUSAGE_SELF)
            say("cpu %.6f" % (u.ru_utime + u.ru_stime))
        elif word == "quit":
            break
    pipeline.set_state(Gst.State.NULL)
    loop.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
