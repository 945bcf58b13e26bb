#!/usr/bin/python3
# Records what an RTSP client receives over one interleaved TCP connection:
# a GStreamer RTSP server (H.264 video and PCMA audio) on 127.0.0.1, ffmpeg
# pulling with -rtsp_transport tcp through a relay that writes the server's
# bytes to a file. Run once with Debian's python3 (it has gi); the output is
# committed as a test fixture.
#   capture_rtsp_tcp.py OUTPUT [SECONDS]
# The fixture rtsp_tcp.bin was made with: capture_rtsp_tcp.py rtsp_tcp.bin 0.3
import os
import socket
import subprocess
import sys
import threading

from gst_rtsp_server import start_server

LAUNCH = (
    "( videotestsrc is-live=true num-buffers=12 ! video/x-raw,width=160,height=120,framerate=25/1 "
    "! x264enc tune=zerolatency bitrate=200 key-int-max=25 ! rtph264pay name=pay0 pt=96 "
    "audiotestsrc is-live=true num-buffers=12 samplesperbuffer=320 ! audio/x-raw,rate=8000,channels=1 ! alawenc "
    "! rtppcmapay name=pay1 pt=8 )"
)


def pump(src, dst, record):
    while True:
        try:
            data = src.recv(65536)
        except OSError:
            data = b""
        if not data:
            break
        if record is not None:
            record.append(data)
        try:
            dst.sendall(data)
        except OSError:
            break
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    out = sys.argv[1]
    seconds = sys.argv[2] if len(sys.argv) > 2 else "1"
    server_port, loop = start_server(LAUNCH)
    relay = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    relay.bind(("127.0.0.1", 0))
    relay.listen(1)
    relay_port = relay.getsockname()[1]
    received = []

    def serve():
        client, _ = relay.accept()
        upstream = socket.create_connection(("127.0.0.1", server_port))
        t = threading.Thread(target=pump, args=(client, upstream, None), daemon=True)
        t.start()
        pump(upstream, client, received)
        t.join(5)

    relay_thread = threading.Thread(target=serve, daemon=True)
    relay_thread.start()
    subprocess.run(
        ["ffmpeg", "-v", "error", "-analyzeduration", "100000", "-probesize", "2048",
         "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:%d/test" % relay_port,
         "-t", seconds, "-c", "copy", "-f", "null", "-"],
        check=True, timeout=60)
    relay_thread.join(10)
    loop.quit()
    with open(out, "wb") as f:
        f.write(b"".join(received))
    print("%s: %d bytes" % (out, os.path.getsize(out)))


if __name__ == "__main__":
    main()
