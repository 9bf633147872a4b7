"""Peers that go silent or come back: the camera stream, the pose detector, the NATS server
and the front-end's message link. Each case runs the real kiosk against the real peer."""
import os
import subprocess
import time
from pathlib import Path

import pytest

from kiosk import CTL, NatsServer, RtspServer, free_port, make_media, wait_for

ACT_DOWN = b'{"message":"activation","hands_up":false}'
ACT_UP = b'{"message":"activation","hands_up":true}'


def pictures_stop(video, quiet=1.5, timeout=15):
    """Reads pictures until none comes for `quiet` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if video.picture(timeout=quiet) is None:
            return True
    return False


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_camera_stream_that_goes_away_and_returns_is_reopened(kiosk, tmp_path, transport):
    server = RtspServer(make_media(tmp_path, "long"), transport)
    try:
        k = kiosk(stream=server.url, pose="facing")
        video = k.link("video")
        assert video.picture(timeout=20), k.log()[-2000:]
        server.stop()
        stopped = time.monotonic()
        assert pictures_stop(video)
        assert k.wait_log(f"No picture from {server.url} for 5 s", 10)
        assert k.wait_log(f"Cannot reopen {server.url} (try 1)", 10)
        time.sleep(max(0.0, 9 - (time.monotonic() - stopped)))  # the camera is away for 9 s
        server.start()
        back = time.monotonic()
        assert video.picture(timeout=30), k.log()[-3000:]
        recovery = time.monotonic() - back
        print(f"pictures again {recovery:.1f} s after the {transport} stream returned")
        assert recovery < 20  # the next try (at most 10 s away) and the open (at most 10 s)
        assert k.wait_log(f"Pictures from {server.url} again after", 5)
        assert k.proc.poll() is None
    finally:
        server.stop()


def test_audio_in_the_camera_stream_never_reaches_the_decoder(kiosk):
    url = f"udp://127.0.0.1:{free_port()}"
    # The kiosk listens first, so that it receives the stream from its first packet: a
    # decoder that joins in the middle of a picture group reports the pictures it cannot
    # decode yet, which is not what this test is about.
    k = kiosk(stream=url, pose="facing")
    assert k.wait_log("Start worker 'ffmpeg_input' thread")
    time.sleep(1.0)
    sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re",
                               "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                               "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                               "-c:a", "aac", "-f", "mpegts", url + "?pkt_size=1316"])
    try:
        video = k.link("video")
        assert video.picture(timeout=20), k.log()[-2000:]
        start = time.monotonic()
        count = 0
        while time.monotonic() - start < 4:
            assert video.picture(timeout=2)
            count += 1
        assert count > 50  # 25 pictures a second
        assert "Error while decoding packet" not in k.log()
    finally:
        sender.kill()
        sender.wait()


def detector_processes(folder):
    """Processes whose command line names the kiosk's folder (its detector)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(folder) in cmdline and "scripted_detector" in cmdline:
            found.append(pid)
    return found


def test_detector_that_stops_answering_ends_the_process(kiosk):
    k = kiosk(stream="still", pose="facing")
    assert k.wait_for_landmarks()
    assert detector_processes(k.dir)
    k.set_pose("hang")
    went_silent = time.monotonic()
    assert k.proc.wait(timeout=15) == 1
    print(f"halvo ended {time.monotonic() - went_silent:.1f} s after the detector went silent")
    assert time.monotonic() - went_silent < 10  # the 5-s answer limit, with room for a slow build
    assert "the pose detector did not answer within 5000 ms" in k.log()
    assert "Worker 'mediapipe_pose_new' thread exited. Terminating process" in k.log()
    assert wait_for(lambda: not detector_processes(k.dir), 3), detector_processes(k.dir)


def ctl_info(server, machine):
    r = subprocess.run([str(CTL), "--server", server.url, "--machine", machine, "--timeout", "1", "info"],
                       capture_output=True, text=True, timeout=10)
    return r.returncode == 0


def nats_kiosk(kiosk, tmp_path, server, wait_ms):
    (tmp_path / "machine-id").write_text("healing42\n")
    return kiosk(stream="still", nats=server.url,
                 extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\nreconnect_wait_ms = {wait_ms}\n')


def test_nats_outage_longer_than_sixty_tries_is_survived(kiosk, tmp_path):
    server = NatsServer()
    try:
        k = nats_kiosk(kiosk, tmp_path, server, 100)
        assert wait_for(lambda: ctl_info(server, "healing42"), 15), k.log()[-2000:]
        server.stop()
        assert k.wait_log(f"Disconnected from nats at {server.url}", 5)
        time.sleep(8)  # 80 tries 100 ms apart: beyond a client that gives up after 60
        server.start()
        back = time.monotonic()
        assert wait_for(lambda: ctl_info(server, "healing42"), 20), k.log()[-2000:]
        print(f"NATS requests answered again {time.monotonic() - back:.1f} s after the server returned")
        assert k.wait_log(f"Reconnected to nats at {server.url}", 5)
        assert "closed" not in k.log()
    finally:
        server.stop()


def test_nats_server_absent_at_start_up(kiosk, tmp_path):
    server = NatsServer(start=False)
    try:
        k = nats_kiosk(kiosk, tmp_path, server, 500)
        assert k.wait_log(f"Error connecting to nats. {server.url}", 10)
        time.sleep(5)
        server.start()
        back = time.monotonic()
        assert wait_for(lambda: ctl_info(server, "healing42"), 15), k.log()[-2000:]
        print(f"NATS requests answered {time.monotonic() - back:.1f} s after the late server started")
        assert k.wait_log(f"Connected to nats at {server.url} after", 5)
    finally:
        server.stop()


def test_front_end_reconnecting_to_the_message_link_gets_the_next_message(kiosk):
    k = kiosk(stream="still", pose="facing")
    commands, messages = k.link("commands"), k.link("messages")
    assert k.wait_for_landmarks()
    time.sleep(0.8)  # the presence flag follows the last 500 ms
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    messages.close()  # the front-end restarts its message link...
    left = time.monotonic()
    messages = k.link("messages")
    assert k.wait_log("Unity state client disconnected", 2)
    print(f"departed front-end noticed within {time.monotonic() - left:.2f} s")
    k.set_pose("left_up")  # ...and the visitor raises a hand
    assert messages.frame(timeout=3) == ACT_UP
    k.set_pose("facing")
    assert messages.frame(timeout=3) == ACT_DOWN
    assert "Failed to write unity state" not in k.log()
