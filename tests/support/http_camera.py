#!/usr/bin/env python3
"""A camera that serves its pictures over HTTP, as many cheap IP cameras and ESP32 camera
boards do (standard library only), on 127.0.0.1:

    http_camera.py FOLDER PORT [RATE]

/video.mjpg: the JPEG files of FOLDER, in name order and round again, as an MJPEG stream
(multipart/x-mixed-replace, one part a picture) at RATE pictures a second (default 25);
any other path: that file of FOLDER as it is (a clip, for a camera that sends a file's bytes).
Prints "ready" once it listens.
"""
import sys
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

BOUNDARY = "halvoframe"


class Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # the stream ends when the connection does

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.split("?")[0] != "/video.mjpg":
            return super().do_GET()
        pictures = [p.read_bytes() for p in sorted(Path(self.directory).glob("*.jpg"))]
        self.send_response(200)
        self.send_header("Content-Type", f"multipart/x-mixed-replace; boundary={BOUNDARY}")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        step = 1.0 / self.server.rate
        due = time.monotonic()
        try:
            for n in range(10**9):
                jpeg = pictures[n % len(pictures)]
                self.wfile.write(f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n\r\n"
                                 .encode() + jpeg + b"\r\n")
                self.wfile.flush()
                due += step
                time.sleep(max(0.0, due - time.monotonic()))
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    server = ThreadingHTTPServer(("127.0.0.1", port), partial(Handler, directory=folder))
    server.rate = float(sys.argv[3]) if len(sys.argv) > 3 else 25.0
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
