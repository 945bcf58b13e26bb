#!/usr/bin/python3
# gst-rtsp-server's ONVIF server on 127.0.0.1 for two-way audio: it sends an
# A-law sine (--freq Hz, 8 kHz, PCMA) and offers a PCMA back channel (or
# PCMU with --backchannel pcmu). Everything the back channel receives,
# depayloaded, is appended to --record; a line "talk <buffers> <bytes>
# <monotonic seconds> <peak>" follows every buffer (running totals, then the
# loudest sample of the buffer, decoded). Binds port 0,
# prints "port <n>", serves until its standard input closes or SIGTERM.
# With --report-sessions it also prints "teardown" for every TEARDOWN it
# accepts and "closed" whenever a client's connection ends.
#   /usr/bin/python3 gst_onvif_talk.py --record FILE [--freq 440] [--mount /talk] [--report-sessions]
# Exit 77 when the bindings are missing.
import argparse
import sys
import time

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import Gst, GstRtspServer  # noqa: E402
    import peer_serve  # noqa: E402
except (ImportError, ValueError):
    sys.exit(77)

CODECS = {
    "pcma": ("PCMA", 8, "rtppcmadepay"),
    "pcmu": ("PCMU", 0, "rtppcmudepay"),
}

received = {"buffers": 0, "bytes": 0}
record = {"file": None, "alaw": True}


def alaw_peak(data):
    peak = 0
    for b in data:
        b ^= 0x55
        t = (b & 0x0F) << 4
        seg = (b & 0x70) >> 4
        t = t + 8 if seg == 0 else (t + 0x108) << (seg - 1)
        peak = max(peak, t)
    return peak


def on_talk(sink, buffer, pad):
    ok, info = buffer.map(Gst.MapFlags.READ)
    if not ok:
        return
    try:
        data = bytes(info.data)
    finally:
        buffer.unmap(info)
    with peer_serve.lock:
        record["file"].write(data)
        record["file"].flush()
        received["buffers"] += 1
        received["bytes"] += len(data)
        print("talk %d %d %.6f %d" % (received["buffers"], received["bytes"], time.monotonic(),
                                      alaw_peak(data) if record["alaw"] else -1), flush=True)


def on_media(factory, media):
    element = media.get_element()
    if element is None:
        return
    sink = element.get_by_name("talksink") if hasattr(element, "get_by_name") else None
    if sink is not None:
        sink.connect("handoff", on_talk)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mount", default="/talk")
    parser.add_argument("--record", required=True)
    parser.add_argument("--freq", type=int, default=440)
    parser.add_argument("--backchannel", choices=sorted(CODECS), default="pcma")
    # The clock rate the description gives the back channel (a peer's
    # choice the talker must survive).
    parser.add_argument("--backchannel-rate", type=int, default=8000)
    parser.add_argument("--report-sessions", action="store_true")
    args = parser.parse_args()
    record["file"] = open(args.record, "wb")
    name, pt, depay = CODECS[args.backchannel]
    record["alaw"] = args.backchannel == "pcma"
    launch = (
        "( audiotestsrc wave=sine freq=%d volume=0.5 ! audio/x-raw,rate=8000,channels=1 "
        "! alawenc ! rtppcmapay name=pay0 pt=8 )" % args.freq)
    backchannel = (
        "( capsfilter caps=\"application/x-rtp, media=audio, payload=%d, clock-rate=%d, encoding-name=%s\" "
        "name=depay_backchannel ! %s ! fakesink name=talksink signal-handoffs=true async=false sync=false )"
        % (pt, args.backchannel_rate, name, depay))
    Gst.init(None)
    server = GstRtspServer.RTSPOnvifServer.new()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPOnvifMediaFactory.new()
    factory.set_launch(launch)
    factory.set_backchannel_launch(backchannel)
    factory.set_shared(False)
    factory.set_media_gtype(GstRtspServer.RTSPOnvifMedia.__gtype__)
    factory.connect("media-configure", on_media)
    server.get_mount_points().add_factory(args.mount, factory)
    if args.report_sessions:
        def connected(srv, client):
            client.connect("teardown-request", lambda c, context: peer_serve.say("teardown"))
            client.connect("closed", lambda c: peer_serve.say("closed"))
        server.connect("client-connected", connected)
    return peer_serve.serve(*peer_serve.attach(server))


if __name__ == "__main__":
    sys.exit(main())
