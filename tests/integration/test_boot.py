"""The first boot after a power cut and the service manager: a camera and a detector that
come late, readiness and the watchdog on a real notification socket, the journal's
priorities, and a crop on a camera that is not 1920 x 1080."""
import json
import os
import socket
import subprocess
import time

import pytest

from kiosk import CTL, PORTS, NatsServer, RtspServer, free_port, make_media, wait_for

LATE = 12  # seconds the camera is away after the kiosk starts


def udp_sender(url):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                             "-i", "testsrc2=size=640x360:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                             "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts", url + "?pkt_size=1316"])


def test_a_stream_that_starts_with_its_sound_is_waited_for_until_its_video_comes(kiosk):
    """A UDP stream that carries only sound at the kiosk's first opening (a camera's encoder
    that starts its audio first): the kiosk waits for it as for a camera that is not there yet,
    and shows its pictures once its video comes (it used to end with status 1: `thread
    'ffmpeg_input' failed: No video stream`, a restart loop)."""
    url = f"udp://127.0.0.1:{free_port()}"
    sound = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-c:a", "mp2", "-f", "mpegts",
                              url + "?pkt_size=1316"])
    camera = None
    try:
        k = kiosk(stream=url, pose="facing")
        video = k.link("video", timeout=10)
        assert k.wait_log(f"No video stream in {url}: ", 15), k.log()[-3000:]
        assert "waiting for the camera" in k.log()
        time.sleep(1)
        assert k.proc.poll() is None, k.log()[-3000:]
        sound.kill()
        sound.wait()
        camera = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "mp2", "-f", "mpegts",
                                   url + "?pkt_size=1316"])
        assert video.picture(timeout=30), k.log()[-3000:]
        assert k.proc.poll() is None
        assert "Terminating process" not in k.log()
    finally:
        for p in (sound, camera):
            if p is not None:
                p.kill()
                p.wait()


def test_a_tcp_only_rtsp_camera_is_no_error(kiosk, tmp_path):
    """FFmpeg tries RTSP over UDP first; a camera that takes TCP only answers 461 Unsupported
    transport, and FFmpeg goes on over TCP: an INFO line, not an ERROR at every opening."""
    port = free_port()
    camera = RtspServer(make_media(tmp_path, "long"), "tcp", port=port)
    try:
        k = kiosk(stream=f"rtsp://127.0.0.1:{port}/test", pose="facing")
        assert k.link("video", timeout=10).picture(timeout=20), k.log()[-3000:]
        lines = [line for line in k.log().splitlines() if "method SETUP failed: 461" in line]
        assert lines and all(" INFO " in line for line in lines), lines
    finally:
        camera.stop()


def fleet_row(server):
    """The kiosk's status report as halvo-ctl gets it."""
    r = subprocess.run([str(CTL), "--server", server.url, "--timeout", "1", "--json", "status"],
                       capture_output=True, text=True, timeout=20)
    rows = json.loads(r.stdout) if r.stdout.strip().startswith("[") else []
    return rows[0] if rows else None


@pytest.mark.parametrize("transport", ["udp", "rtsp"])
def test_a_camera_that_comes_after_the_kiosk_is_waited_for(kiosk, tmp_path, transport):
    port = free_port()
    url = f"udp://127.0.0.1:{port}" if transport == "udp" else f"rtsp://127.0.0.1:{port}/test"
    server = NatsServer()
    (tmp_path / "machine-id").write_text("boot42\n")
    k = kiosk(stream=url, pose="facing", nats=server.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    video = k.link("video", timeout=10)  # the front-end is served while the camera is away
    assert video.picture(timeout=LATE - 2) is None
    assert k.proc.poll() is None, k.log()[-2000:]
    assert k.wait_log(f"Cannot open {url} (try 1)", LATE)
    assert "waiting for the camera" in k.log()
    # The fleet sees a kiosk that waits for its camera, not a dead one.
    row = wait_for(lambda: fleet_row(server), 5)
    assert row and row["camera"]["waiting"] is True, row
    if transport == "udp":
        camera = udp_sender(url)
    else:
        camera = RtspServer(make_media(tmp_path, "long"), "tcp", port=port)
    first_packet = time.monotonic()
    try:
        assert video.picture(timeout=30), k.log()[-3000:]
        took = time.monotonic() - first_packet
        print(f"first picture on port 8002 {took:.1f} s after the {transport} camera started sending")
        # The next try may come up to 10 s after the camera returns, and opening it may take
        # up to 10 s more.
        assert took < 20
        assert k.wait_log(f"First pictures from {url} after", 5)
        assert wait_for(lambda: (fleet_row(server) or {}).get("camera", {}).get("waiting") is False, 5)
        assert k.proc.poll() is None
        assert "Terminating process" not in k.log()
    finally:
        server.stop()
        if transport == "udp":
            camera.kill()
            camera.wait()
        else:
            camera.stop()


def test_a_detector_that_loads_slowly_is_given_its_time(kiosk):
    # The wrapper sleeps before the detector reads anything: a model loading from a cold disk.
    k = kiosk(stream="still", pose="facing", detector_prefix="sleep 15\n")
    assert k.wait_for_landmarks(timeout=30), k.log()[-2000:]
    assert k.proc.poll() is None
    assert k.wait_log("The pose detector answered its first request 1", 1), k.log()[-2000:]


def test_a_detector_that_exits_while_loading_ends_the_kiosk_at_once(kiosk):
    k = kiosk(stream="still", pose="facing", detector_prefix="sleep 1\nexit 3\n")
    started = time.monotonic()
    assert k.proc.wait(timeout=10) == 1
    print(f"halvo ended {time.monotonic() - started:.1f} s after start, its detector after 1 s")
    assert time.monotonic() - started < 15  # not the 60 s a loading detector is given
    assert "Worker 'mediapipe_pose_new' thread exited. Terminating process" in k.log()


def test_readiness_and_watchdog_reach_the_service_manager(kiosk, tmp_path):
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = str(tmp_path / "notify")
    manager.bind(path)
    manager.settimeout(20)
    try:
        started = time.monotonic()
        k = kiosk(stream="still", pose="facing", env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "3000000"})
        messages = []
        while "READY=1" not in messages:
            messages.append(manager.recv(4096).decode())
        ready = time.monotonic() - started
        print(f"READY=1 {ready:.2f} s after start")
        # Ready means served: every front-end port takes a connection at once.
        for port in PORTS.values():
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        assert "The four front-end ports listen" in k.log()
        # The interaction loop feeds the watchdog: never more than half its interval apart.
        pings, statuses = [], []
        end = time.monotonic() + 6
        manager.settimeout(2)
        while time.monotonic() < end:
            m = manager.recv(4096).decode()
            if m == "WATCHDOG=1":
                pings.append(time.monotonic())
            elif m.startswith("STATUS="):
                statuses.append(m)
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        print(f"{len(pings)} watchdog pings in 6 s, longest gap {max(gaps):.2f} s")
        assert len(pings) >= 4 and max(gaps) < 2.5, gaps  # within the 3-s watchdog, with room to spare
        assert any("detector" in s for s in messages + statuses), messages + statuses
    finally:
        manager.close()


def journal_stream(log_file):
    st = os.fstat(log_file.fileno())
    return {"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"}


def test_lines_carry_the_journals_priority_when_standard_error_is_the_journal(kiosk):
    # A camera that refuses (a warning) and a front-end that sends nonsense (an error).
    url = f"rtsp://127.0.0.1:{free_port()}/test"
    k = kiosk(stream=url, pose="facing", stderr_env=journal_stream)
    assert k.wait_log(f"Cannot open {url} (try 1)", 10)
    commands = k.link("commands")
    commands.sock.sendall(b"\x05\x00\x00\x00nope!")
    assert k.wait_log("Failed to deserialize data from unity client", 5)
    lines = k.log().splitlines()
    warning = next(line for line in lines if f"Cannot open {url} (try 1)" in line)
    error = next(line for line in lines if "Failed to deserialize" in line)
    info = next(line for line in lines if "Starting FFMPEG stream" in line)
    assert warning.startswith("<4>") and " WARN " in warning, warning
    assert error.startswith("<3>") and " ERROR " in error, error
    assert info.startswith("<6>"), info


@pytest.mark.parametrize("how", ["worker", "start-up"])
def test_the_line_that_says_why_the_kiosk_stopped_is_an_error_for_the_journal(kiosk, how):
    """`journalctl -p err` shows why the kiosk stopped: a worker's failure, or a start-up
    that cannot go on (here a quorvin.toml that names a key twice)."""
    if how == "worker":
        k = kiosk(stream="still", pose="facing", stderr_env=journal_stream)
        assert k.wait_for_landmarks()
        k.set_pose("exit")
        why = "thread 'mediapipe_pose_new' failed: "
    else:
        k = kiosk(stream="still", pose="facing", stderr_env=journal_stream, extra_quorvin="instance = 3\n")
        why = "Error: "
    assert k.proc.wait(timeout=15) == 1
    lines = [line for line in k.log().splitlines() if line]
    fatal = [line for line in lines if why in line]
    assert fatal and all(line.startswith("<3>" + why) for line in fatal), lines[-5:]
    assert all(line.startswith("<") for line in lines), [line for line in lines if not line.startswith("<")]


def test_a_terminal_keeps_lines_without_priorities(kiosk):
    # JOURNAL_STREAM inherited from a service that started a terminal: not our standard error.
    k = kiosk(stream="still", pose="facing", env={"JOURNAL_STREAM": "1:2"})
    assert k.wait_log("Starting FFMPEG stream", 5) or k.wait_log("Starting app halvo", 5)
    assert all(not line.startswith("<") for line in k.log().splitlines() if line), k.log()[:500]


def still_picture(folder, width, height):
    out = folder / f"still-{width}x{height}.jpg"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={width}x{height}", "-frames:v", "1", str(out)], check=True)
    return "file://" + str(out)


def ctl(server, *args):
    return subprocess.run([str(CTL), "--server", server.url, "--machine", "boot42", "--timeout", "2", *args],
                          capture_output=True, text=True, timeout=20)


def test_a_crop_wider_than_full_hd_on_a_larger_camera_is_kept_across_a_restart(kiosk, tmp_path):
    server = NatsServer()
    (tmp_path / "machine-id").write_text("boot42\n")
    options = dict(stream=still_picture(tmp_path, 2560, 1440), pose="facing", nats=server.url,
                   extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    try:
        k = kiosk(**options)
        video = k.link("video")
        assert video.picture(timeout=10)[0][3] == 800
        assert wait_for(lambda: ctl(server, "info").returncode == 0, 15), k.log()[-2000:]
        r = ctl(server, "set-config", '{"video_left": 0, "video_width": 2000, "video_height": 1000}')
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: (video.picture(timeout=2) or ((0,) * 6,))[0][3] == 2000, 5)
        k.stop()

        k = kiosk(**options)  # the restart: the saved crop against the real picture
        video = k.link("video")
        fields, _ = video.picture(timeout=10)
        assert fields[3] == 2000 and fields[4] == 79 and fields[5] == 0, fields
        assert "does not fit" not in k.log()
        assert json.loads((tmp_path / "settings.json").read_text())["video_width"] == 2000
    finally:
        server.stop()


def test_on_a_720p_camera_a_region_that_fits_is_taken_one_that_does_not_is_refused(kiosk, tmp_path):
    server = NatsServer()
    (tmp_path / "machine-id").write_text("boot42\n")
    try:
        k = kiosk(stream=still_picture(tmp_path, 1280, 720), pose="facing", nats=server.url,
                  extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
        assert k.link("video").picture(timeout=10)
        assert k.wait_log("The camera's picture is 1280 x 720: the video crop is its default placement, left 280", 5)
        assert wait_for(lambda: ctl(server, "info").returncode == 0, 15), k.log()[-2000:]
        # The region stands on the picture's last row: 720 rows fit, 800 do not.
        r = ctl(server, "set-config", '{"video_left": 0, "video_height": 720}')
        assert r.returncode == 0, r.stdout + r.stderr
        r = ctl(server, "set-config", '{"video_height": 800}')
        assert r.returncode == 1
        assert "video_height: 800 is not between 64 and the frame's height 720" in r.stdout + r.stderr
        assert k.proc.poll() is None
    finally:
        server.stop()
