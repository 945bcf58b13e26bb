#!/usr/bin/python3
# Starts a gst-rtsp-server on 127.0.0.1 (ephemeral port), sends one DESCRIBE
# for /test and prints the SDP body of the answer: how the SDP fixtures of the
# toolkit's tests were made. "savp" as first argument serves the media with
# the SAVP profile (MIKEY key management in the SDP).
import socket
import sys

from gst_rtsp_server import read_reply, start_server

port, loop = start_server(savp=len(sys.argv) > 1 and sys.argv[1] == "savp")
with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
    s.sendall(("DESCRIBE rtsp://127.0.0.1:%d/test RTSP/1.0\r\nCSeq: 1\r\n"
               "Accept: application/sdp\r\n\r\n" % port).encode())
    reply = read_reply(s)
loop.quit()
head, _, sdp = reply.partition(b"\r\n\r\n")
if not head.startswith(b"RTSP/1.0 200") or not sdp:
    sys.exit(1)
sys.stdout.buffer.write(sdp)
