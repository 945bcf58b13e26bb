#!/usr/bin/python3
# A GStreamer RTSP server on 127.0.0.1 for tests: binds port 0, prints
# "port <n>" once it listens, and serves until its standard input closes or it
# gets SIGTERM. Needs Debian's interpreter (it has the GObject bindings):
#   /usr/bin/python3 gst_rtsp_server.py [--mount /test] [--savp] [--shared]
#                                       [--session-timeout S] [--launch PIPELINE]
# Exit 77 when the bindings are missing. Other scripts import start_server()
# and read_reply().
import argparse
import os
import signal
import sys
import threading

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402
except (ImportError, ValueError):
    if __name__ == "__main__":
        sys.exit(77)
    raise

# H.264 video and PCMA audio from test sources.
DEFAULT_LAUNCH = (
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! x264enc tune=zerolatency "
    "! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )")


def start_server(launch=DEFAULT_LAUNCH, mount="/test", shared=False, savp=False, session_timeout=None):
    """Starts the server with its main loop on a thread; returns (port, loop)."""
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(shared)
    if savp:
        factory.set_profiles(GstRtsp.RTSPProfile.SAVP)
    server.get_mount_points().add_factory(mount, factory)
    if session_timeout is not None:
        # A session time-out other than the default makes the server name it.
        server.connect("client-connected",
                       lambda srv, client: client.connect(
                           "new-session", lambda c, session: session.set_timeout(session_timeout)))
    server.attach(None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return server.get_bound_port(), loop


def read_reply(sock):
    """One RTSP reply: the head and its Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        rest += sock.recv(4096)
    return head + b"\r\n\r\n" + rest[:length]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mount", default="/test")
    parser.add_argument("--launch", default=DEFAULT_LAUNCH)
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--savp", action="store_true")
    parser.add_argument("--session-timeout", type=int)
    args = parser.parse_args()
    port, loop = start_server(args.launch, args.mount, args.shared, args.savp, args.session_timeout)
    if port <= 0:
        return 1
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("port %d" % port, flush=True)
    # The test owns the other end of stdin: when it goes away, so does the server.
    sys.stdin.buffer.read()
    loop.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
