#!/usr/bin/python3
# Starts a gst-rtsp-server on 127.0.0.1 (ephemeral port), sends one DESCRIBE
# for /test and prints the SDP body of the answer: how the SDP fixtures of the
# toolkit's tests were made. "savp" as first argument serves the media with
# the SAVP profile (MIKEY key management in the SDP).
import socket
import sys

from gst_rtsp_server import start_server

port, loop = start_server(savp=len(sys.argv) > 1 and sys.argv[1] == "savp")
result = {}


def describe():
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


describe()
loop.quit()
if "sdp" not in result:
    sys.exit(1)
sys.stdout.buffer.write(result["sdp"])
