#!/usr/bin/python3
# A GStreamer RTSP server on 127.0.0.1 for tests: binds port 0, prints
# "port <n>" once it listens, and serves until its standard input closes or it
# gets SIGTERM. Needs Debian's interpreter (it has the GObject bindings):
#   /usr/bin/python3 gst_rtsp_server.py [--mount /test] [--savp] [--shared]
#                                       [--session-timeout S] [--launch PIPELINE]
#                                       [--auth basic|digest] [--report-sessions]
# With --auth the mount needs a user: its name and password are the first two
# lines of standard input (kept off the command line). With --report-sessions
# it prints "sessions <n>" each time a session is made or removed and
# "teardown" for every TEARDOWN it accepts.
# Exit 77 when the bindings are missing. Other scripts import start_server()
# and read_reply().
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
    if __name__ == "__main__":
        sys.exit(77)
    raise

# H.264 video and PCMA audio from test sources.
DEFAULT_LAUNCH = (
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! x264enc tune=zerolatency "
    "! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )")


def add_auth(server, factory, methods, user, password):
    """Lets only user in, with Basic or Digest (the bindings cannot offer both:
    the method set is an enumeration there)."""
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "user")
    if methods == "basic":
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    else:
        auth.add_digest(user, password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    server.set_auth(auth)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_role_from_structure(Gst.Structure.new_from_string(
        "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
    factory.set_permissions(permissions)


def report_sessions(server):
    """Prints the pool's session count whenever a session comes or goes, and
    "teardown" for each TEARDOWN the server accepted (a refused one, say
    without credentials, is answered before it reaches the session). The
    server also drops a client's sessions when its connection closes."""
    pool = server.get_session_pool()
    pool.connect("session-removed", lambda p, session: peer_serve.say("sessions %d" % p.get_n_sessions()))

    def connected(srv, client):
        client.connect("new-session", lambda c, session: peer_serve.say("sessions %d" % pool.get_n_sessions()))
        client.connect("teardown-request", lambda c, context: peer_serve.say("teardown"))
    server.connect("client-connected", connected)


def start_server(launch=DEFAULT_LAUNCH, mount="/test", shared=False, savp=False, session_timeout=None,
                 auth=None, sessions=False, also=()):
    """Starts the server with its main loop on a thread; returns (port, loop).
    auth: None or (methods, user, password)."""
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(shared)
    if auth is not None:
        add_auth(server, factory, *auth)
    if savp:
        factory.set_profiles(GstRtsp.RTSPProfile.SAVP)
    server.get_mount_points().add_factory(mount, factory)
    # Further paths serve the same stream (a device's live and playback paths).
    for path in also:
        server.get_mount_points().add_factory(path, factory)
    if sessions:
        report_sessions(server)
    if session_timeout is not None:
        # A session time-out other than the default makes the server name it.
        server.connect("client-connected",
                       lambda srv, client: client.connect(
                           "new-session", lambda c, session: session.set_timeout(session_timeout)))
    return peer_serve.attach(server)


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
    parser.add_argument("--auth", choices=["basic", "digest"])
    parser.add_argument("--report-sessions", action="store_true")
    parser.add_argument("--also-mount", action="append", default=[])
    args = parser.parse_args()
    auth = None
    if args.auth:
        user = sys.stdin.buffer.readline().decode().rstrip("\n")
        password = sys.stdin.buffer.readline().decode().rstrip("\n")
        auth = (args.auth, user, password)
    return peer_serve.serve(*start_server(args.launch, args.mount, args.shared, args.savp, args.session_timeout,
                                          auth, args.report_sessions, args.also_mount))


if __name__ == "__main__":
    sys.exit(main())
