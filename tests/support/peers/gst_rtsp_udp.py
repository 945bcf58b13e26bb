#!/usr/bin/python3
# gst-rtsp-server on 127.0.0.1 that carries media over UDP only, unicast or
# (--multicast) from an address pool of 239.255.0.0/24 (run it inside a
# private network namespace whose loopback routes multicast; it binds the
# group's ports without sharing them). Binds port 0,
# prints "port <n>" once it listens, then "rtcp <stream>" for every RTCP
# packet a client sends to a stream; serves until its standard input closes or
# it gets SIGTERM. Needs Debian's interpreter (it has the GObject bindings):
#   /usr/bin/python3 gst_rtsp_udp.py [--mount /test] [--multicast]
# Exit 77 when the bindings are missing.
import argparse
import sys

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import Gst, GstRtsp, GstRtspServer  # noqa: E402
    import peer_serve  # noqa: E402
except (ImportError, ValueError):
    sys.exit(77)

LAUNCH = (
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc tune=zerolatency "
    "! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )")

def on_prepared(media):
    for i in range(media.n_streams()):
        session = media.get_stream(i).get_rtpsession()
        if session is not None:
            session.connect("on-receiving-rtcp", lambda s, buf, index=i: peer_serve.say("rtcp %d" % index))


def on_media(factory, media):
    media.connect("prepared", on_prepared)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mount", default="/test")
    parser.add_argument("--multicast", action="store_true")
    args = parser.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(LAUNCH)
    factory.set_shared(False)
    if args.multicast:
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range("239.255.0.1", "239.255.0.100", 20000, 20100, 1)
        factory.set_address_pool(pool)
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP_MCAST)
    else:
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
    factory.connect("media-configure", on_media)
    server.get_mount_points().add_factory(args.mount, factory)
    return peer_serve.serve(*peer_serve.attach(server))


if __name__ == "__main__":
    sys.exit(main())
