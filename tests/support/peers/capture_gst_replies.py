#!/usr/bin/python3
# Captures the replies of a GStreamer RTSP server on 127.0.0.1 to a short
# conversation (OPTIONS, DESCRIBE, SETUP over TCP and UDP, PLAY with a Range,
# GET_PARAMETER)
# and writes each reply as a text fixture. Run with Debian's interpreter,
# which has the GObject bindings:
#   /usr/bin/python3 capture_gst_replies.py <output folder>
import os
import socket
import sys

from gst_rtsp_server import read_reply, start_server

PIPELINE = ("( videotestsrc num-buffers=100000 ! video/x-raw,width=64,height=48,framerate=10/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 "
            "! rtph264pay name=pay0 pt=96 config-interval=1 "
            "audiotestsrc num-buffers=100000 ! audio/x-raw,rate=8000,channels=1 "
            "! alawenc ! rtppcmapay name=pay1 )")


def exchange(sock, text):
    sock.sendall(text.encode())
    reply = read_reply(sock)
    # Interleaved data may follow a PLAY reply; it is not part of the reply.
    return reply


def header(reply, name):
    for line in reply.split(b"\r\n"):
        if line.lower().startswith(name.lower() + b":"):
            return line.split(b":", 1)[1].strip().decode()
    return ""


def conversation(port, lower, out, tag):
    url = "rtsp://127.0.0.1:%d/test" % port
    sock = socket.create_connection(("127.0.0.1", port))
    cseq = 1
    replies = {}
    replies["options"] = exchange(sock, "OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (url, cseq))
    cseq += 1
    replies["describe"] = exchange(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n\r\n"
                                   % (url, cseq))
    cseq += 1
    session = ""
    for stream in (0, 1):
        if lower == "tcp":
            transport = "RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=play" % (2 * stream, 2 * stream + 1)
        else:
            transport = "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=play" % (40000 + 2 * stream, 40001 + 2 * stream)
        extra = "Session: %s\r\n" % session if session else ""
        name = "setup" if stream == 0 else "setup2"
        replies[name] = exchange(sock, "SETUP %s/stream=%d RTSP/1.0\r\nCSeq: %d\r\n%sTransport: %s\r\n\r\n"
                                 % (url, stream, cseq, extra, transport))
        session = header(replies[name], b"Session").split(";")[0]
        cseq += 1
    replies["play"] = exchange(sock, "PLAY %s/ RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=0.000000-\r\n\r\n"
                               % (url, cseq, session))
    cseq += 1
    # The keep-alive a client sends while playing; the server answers it without a Session header.
    replies["get_parameter"] = exchange(sock, "GET_PARAMETER %s/ RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n"
                                        % (url, cseq, session))
    cseq += 1
    sock.sendall(("TEARDOWN %s/ RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (url, cseq, session)).encode())
    sock.close()
    for name, reply in replies.items():
        if name in ("options", "describe") and tag != "tcp":
            continue
        path = os.path.join(out, "gst_%s_%s.txt" % (name, tag) if name in ("setup", "setup2", "play", "get_parameter") else "gst_%s.txt" % name)
        # The port of this run is replaced by a fixed one so that the fixtures stay stable.
        text = reply.replace(b"127.0.0.1:%d" % port, b"127.0.0.1:8554")
        with open(path, "wb") as f:
            f.write(text)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    port, loop = start_server(PIPELINE, shared=True, session_timeout=30)
    conversation(port, "tcp", out, "tcp")
    conversation(port, "udp", out, "udp")
    loop.quit()
    # Tearing the interpreter down while GStreamer's threads still run can
    # crash it; the replies are written, so leave at once.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
