#!/usr/bin/python3
# gst-rtsp-server's ONVIF server on 127.0.0.1 with an audio back channel: a
# client that sends "Require: www.onvif.org/ver20/backchannel" with DESCRIBE
# gets a third, sendonly PCMU medium whose RTP the server depayloads. Binds
# port 0, prints "port <n>" once it listens, then "talk <buffers> <bytes>" for
# every back-channel buffer it receives (running totals since the start); serves until its standard input closes or it
# gets SIGTERM. Needs Debian's interpreter (it has the GObject bindings):
#   /usr/bin/python3 gst_onvif_backchannel.py [--mount /test]
# Exit 77 when the bindings are missing.
import argparse
import sys

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import Gst, GstRtspServer  # noqa: E402
    import peer_serve  # noqa: E402
except (ImportError, ValueError):
    sys.exit(77)

LAUNCH = (
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! x264enc tune=zerolatency "
    "! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! mulawenc ! rtppcmupay name=pay1 pt=0 )")
BACKCHANNEL = (
    "( capsfilter caps=\"application/x-rtp, media=audio, payload=0, clock-rate=8000, encoding-name=PCMU\" "
    "name=depay_backchannel ! rtppcmudepay ! fakesink name=talksink signal-handoffs=true async=false )")

received = {"buffers": 0, "bytes": 0}


def on_talk(sink, buffer, pad):
    # The same lock as the port line's: totals and their lines stay in order.
    with peer_serve.lock:
        received["buffers"] += 1
        received["bytes"] += buffer.get_size()
        print("talk %d %d" % (received["buffers"], received["bytes"]), flush=True)


def on_media(factory, media):
    # The back channel's sink is in the media's bin once it is built.
    element = media.get_element()
    if element is None:
        return
    sink = element.get_by_name("talksink") if hasattr(element, "get_by_name") else None
    if sink is not None:
        sink.connect("handoff", on_talk)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mount", default="/test")
    args = parser.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPOnvifServer.new()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPOnvifMediaFactory.new()
    factory.set_launch(LAUNCH)
    factory.set_backchannel_launch(BACKCHANNEL)
    factory.set_shared(False)
    # Without the ONVIF media type the back channel cannot be built.
    factory.set_media_gtype(GstRtspServer.RTSPOnvifMedia.__gtype__)
    factory.connect("media-configure", on_media)
    server.get_mount_points().add_factory(args.mount, factory)
    return peer_serve.serve(*peer_serve.attach(server))


if __name__ == "__main__":
    sys.exit(main())
