"""A test RTSP server: serves an MP4 or MOV file's video on 127.0.0.1, as a camera sends it:
H.264 (rtph264pay), H.265 (rtph265pay) or MJPEG (rtpjpegpay), as the file holds it.

Run with Debian's /usr/bin/python3 (it needs the gi module):
    rtsp_server.py FILE PORT [tcp|udp|both] [h264|h265|jpeg]
The stream is at rtsp://127.0.0.1:PORT/test.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

Gst.init(None)
path, port = sys.argv[1], sys.argv[2]
transport = sys.argv[3] if len(sys.argv) > 3 else "both"
codec = sys.argv[4] if len(sys.argv) > 4 else "h264"
payloader = {"h264": "h264parse config-interval=-1 ! rtph264pay", "h265": "h265parse config-interval=-1 ! rtph265pay",
             "jpeg": "rtpjpegpay"}[codec]
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    f'( filesrc location="{path}" ! qtdemux ! {payloader} name=pay0 pt=96 )')
factory.set_shared(True)
protocols = {"tcp": GstRtsp.RTSPLowerTrans.TCP, "udp": GstRtsp.RTSPLowerTrans.UDP,
             "both": GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP}[transport]
factory.set_protocols(protocols)
server.get_mount_points().add_factory("/test", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
