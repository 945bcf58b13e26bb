#!/usr/bin/python3
# Starts a gst-rtsp-server on 127.0.0.1 (ephemeral port), sends one DESCRIBE
# for /test and prints the SDP body of the answer. "savp" as first argument
# serves the media with the SAVP profile (MIKEY key management in the SDP).
import socket
import sys
import threading

import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! x264enc tune=zerolatency "
    "! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )")
if len(sys.argv) > 1 and sys.argv[1] == "savp":
    factory.set_profiles(GstRtsp.RTSPProfile.SAVP)
server.get_mount_points().add_factory("/test", factory)
server.attach(None)
port = server.get_bound_port()
loop = GLib.MainLoop()
result = {}


def describe():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(("DESCRIBE rtsp://127.0.0.1:%d/test RTSP/1.0\r\nCSeq: 1\r\n"
                       "Accept: application/sdp\r\n\r\n" % port).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
            head, body = data.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(body) < length:
                body += s.recv(4096)
            result["sdp"] = body[:length]
    finally:
        GLib.idle_add(loop.quit)


threading.Thread(target=describe, daemon=True).start()
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
if "sdp" not in result:
    sys.exit(1)
sys.stdout.buffer.write(result["sdp"])
