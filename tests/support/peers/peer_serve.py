# The serving tail the peer servers share: the server runs with its GLib main
# loop on a thread, the script prints "port <n>" once it listens and serves
# until its standard input closes (the test owns the other end) or it gets
# SIGTERM. Imported by the scripts next to it; Python finds it in the folder
# of the script it runs, whatever the working directory.
import os
import signal
import sys
import threading

from gi.repository import GLib

# Held around every line a server prints, so that lines from GStreamer's
# threads never run into each other or into the port line.
lock = threading.Lock()


def say(text):
    """Prints one line, whole and at once."""
    with lock:
        print(text, flush=True)


def attach(server):
    """Attaches the server with its main loop on a thread; returns (port, loop)."""
    server.attach(None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return server.get_bound_port(), loop


def serve(port, loop):
    """Reports the port and serves until stdin closes; returns the exit status."""
    if port <= 0:
        return 1
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    say("port %d" % port)
    sys.stdin.buffer.read()
    loop.quit()
    return 0
