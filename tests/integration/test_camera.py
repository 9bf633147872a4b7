"""Pictures as the camera gives them: a 3840 x 2160 stream end to end, and the whole picture
still in the operator's snapshot although only the kiosk's region is converted."""
import subprocess
import time

import pytest

from kiosk import ACT_DOWN, CTL, NatsServer, free_port, wait_for


def test_a_4k_camera_runs_the_kiosk_with_its_crop_and_moving_pictures(kiosk, tmp_path):
    clip = tmp_path / "uhd.ts"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25",
                    "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-g", "25",
                    "-pix_fmt", "yuv420p", "-f", "mpegts", str(clip)], check=True)
    url = f"udp://127.0.0.1:{free_port()}"
    k = kiosk(stream=url, pose="facing")
    assert k.wait_log("Start worker 'ffmpeg_input' thread")
    sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", str(clip),
                               "-c", "copy", "-f", "mpegts", url + "?pkt_size=1316"])
    try:
        video = k.link("video")
        first = video.picture(timeout=20)
        assert first, k.log()[-2000:]
        # The kiosk's default region of the 4K picture: its own placement, a square of 800
        # standing on the picture's last row, centred (not the 1080p camera's 279, 560).
        assert first[0][1:6] == (800 * 4 * 800, 800 * 4, 800, 1360, 1520), first[0]
        pictures, start = [first], time.monotonic()
        while time.monotonic() - start < 3:
            p = video.picture(timeout=2)
            assert p
            pictures.append(p)
        rate = (len(pictures) - 1) / (time.monotonic() - start)
        print(f"4K camera: {rate:.1f} pictures/s on port 8002")
        assert rate > 10
        distinct = len({p[1] for p in pictures})
        print(f"4K camera: {distinct} different pictures among {len(pictures)} (a 2-s clip in a loop)")
        assert distinct >= 10  # the pattern moves
        assert k.wait_for_landmarks()  # the detector gets the region too
        assert "Error while decoding packet" not in k.log()
    finally:
        sender.kill()
        sender.wait()


def test_the_snapshot_is_the_whole_picture_at_half_size(kiosk, tmp_path):
    clip = tmp_path / "hd.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(clip)], check=True)
    server = NatsServer()
    (tmp_path / "machine-id").write_text("camera42\n")
    try:
        k = kiosk(stream=f"file://{clip}", pose="facing", nats=server.url,
                  extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
        assert k.link("video").picture(timeout=10)
        shot = tmp_path / "shot.jpg"

        def snapshot():
            r = subprocess.run([str(CTL), "--server", server.url, "--machine", "camera42", "--timeout", "2", "image",
                                str(shot)], capture_output=True, text=True, timeout=30)
            return r.returncode == 0 and shot.exists()

        assert wait_for(snapshot, 15), k.log()[-2000:]
        size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                               str(shot)], capture_output=True, text=True, check=True).stdout.strip()
        assert size == "640,360", size
    finally:
        server.stop()


def moving_clip(folder, container):
    """1080p pictures that move 19 px each (every picture tells itself apart)."""
    out = folder / f"moving.{container}"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
                    "-vf", "scroll=horizontal=0.01", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                    "-pix_fmt", "yuv420p", *(["-f", "mpegts"] if container == "ts" else []), str(out)], check=True)
    return out


def centre(rgba, side=800):
    """The 400 x 400 centre of a side x side RGBA picture (the overlay leaves it clear)."""
    return b"".join(rgba[(y * side + 200) * 4:(y * side + 600) * 4] for y in range(200, 600))


def mean_error(a, b):
    return sum(abs(x - y) for x, y in zip(a[::7], b[::7])) / len(a[::7])


@pytest.mark.parametrize("source", ["file", "udp"])
def test_the_photo_is_the_picture_the_visitor_saw(kiosk, webservice, tmp_path, source):
    sender = None
    if source == "file":
        stream = "file://" + str(moving_clip(tmp_path, "mp4"))
    else:
        stream = f"udp://127.0.0.1:{free_port()}"
    k = kiosk(stream=stream, pose="facing", instance=1, web_api_url=webservice.url)
    try:
        if source == "udp":
            assert k.wait_log("Start worker 'ffmpeg_input' thread")
            sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                                       str(moving_clip(tmp_path, "ts")), "-c", "copy", "-f", "mpegts",
                                       stream + "?pkt_size=1316"])
        commands, messages = k.ready()
        video = k.link("video")
        commands.send_command({"command": "activation"})
        assert messages.frame() == ACT_DOWN
        shown = [video.picture(timeout=2)[1] for _ in range(5)]  # live
        commands.send_command({"command": "photo"})
        shown += [video.picture(timeout=2)[1] for _ in range(30)]
        frozen = shown[-1]
        assert shown[-2] == frozen
        before = next(p for p in reversed(shown) if p != frozen)  # the last live picture
        commands.send_command({"command": "confirmation"})
        photos = webservice.dir / "photos"
        assert wait_for(lambda: photos.exists() and any(photos.iterdir()), 20), k.log()[-2000:]
        photo = next(photos.iterdir())
        rgba = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(photo), "-f", "rawvideo", "-pix_fmt",
                               "rgba", "-"], capture_output=True, check=True).stdout
        assert len(rgba) == 800 * 800 * 4
        to_frozen, to_before = mean_error(centre(rgba), centre(frozen)), mean_error(centre(rgba), centre(before))
        print(f"{source}: the photo differs from the frozen picture by {to_frozen:.1f}, "
              f"from the picture before it by {to_before:.1f}")
        assert to_frozen < 10 and to_before > 3 * to_frozen  # JPEG error; a picture apart is far more
    finally:
        if sender:
            sender.kill()
            sender.wait()


def corrupt_clip(folder):
    """A looped 1080p clip whose picture data is overwritten with noise, its index intact."""
    import random
    import struct
    from kiosk import make_media
    data = bytearray(make_media(folder, "video").read_bytes())
    at, noise = 0, random.Random(7)
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"mdat":
            data[at + 8:at + size] = bytes(noise.randrange(256) for _ in range(size - 8))
        at += size
    out = folder / "corrupt.mp4"
    out.write_bytes(data)
    return out


def cpu_seconds(pid):
    import os
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_damaged_clip_costs_a_few_log_lines_and_little_cpu(kiosk, tmp_path):
    """Every packet of the clip fails to decode: each still takes its picture's interval, and
    FFmpeg's own messages are written once per kind and then at most every 10 s with a count
    (it wrote 432 lines a second at a quarter of a core)."""
    k = kiosk(stream=f"file://{corrupt_clip(tmp_path)}", pose="facing")
    assert k.wait_log("FFmpeg: [h264 @ ", 15), k.log()[-2000:]
    start_cpu, start = cpu_seconds(k.proc.pid), time.monotonic()
    lines_before = len(k.log().splitlines())
    time.sleep(12)
    share = (cpu_seconds(k.proc.pid) - start_cpu) / (time.monotonic() - start)
    ffmpeg_lines = [line for line in k.log().splitlines()[lines_before:] if "FFmpeg: " in line]
    print(f"damaged clip: halvo at {100 * share:.1f} % of a core, {len(ffmpeg_lines)} FFmpeg lines in 12 s")
    assert len(ffmpeg_lines) <= 12, ffmpeg_lines[:20]  # a handful of kinds, each at most every 10 s
    assert any("more like it since the last report" in line for line in ffmpeg_lines), ffmpeg_lines
    assert share < 0.15, share  # paced like a sound clip (which costs more: it decodes), not spinning
    assert k.proc.poll() is None


@pytest.mark.parametrize("source,blank", [
    (["-f", "lavfi", "-i", "color=black:size=1280x720:rate=25"], True),
    # a capped lens: dark, with the sensor's noise, not black
    (["-f", "lavfi", "-i", "color=0x101010:size=1280x720:rate=25", "-vf", "noise=alls=30:allf=t"], True),
    # a real-looking still scene with a person, with noise
    (["-loop", "1", "-i", "detector/testdata/standing_person.jpg", "-r", "25", "-vf",
      "scale=640:640,pad=1280:720:320:40,noise=alls=20:allf=t"], False),
], ids=["black", "capped", "person"])
def test_a_blank_camera_is_reported_a_scene_is_not(kiosk, tmp_path, source, blank):
    """A camera whose pictures show nothing for camera_alarm_seconds (5 here) is reported: one
    warning, halvo_camera_blank, /healthz and the status report say so; one that shows a
    scene is not."""
    import urllib.error
    import urllib.request
    from kiosk import ROOT
    url = f"udp://127.0.0.1:{free_port()}"
    k = kiosk(stream=url, pose="facing", extra_halvo="camera_alarm_seconds = 5\n",
              extra_quorvin='[view]\nlisten = "127.0.0.1:8090"\n')
    sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *source, "-c:v", "libx264", "-preset",
                               "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts", url + "?pkt_size=1316"],
                              cwd=ROOT)

    def get(path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:8090" + path, timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError:
            return None, ""
    try:
        assert k.link("video").picture(timeout=20), k.log()[-2000:]
        shown = k.wait_log("The camera has shown nothing for 5 s", 12)
        assert shown == blank, k.log()[-2000:]
        metrics = get("/metrics")[1]
        assert f"halvo_camera_blank {1 if blank else 0}" in metrics, metrics[-2000:]
        status, health = get("/healthz")
        if blank:
            assert status == 503 and "blank" in health, (status, health)
        else:
            assert "blank" not in health, health
    finally:
        sender.kill()
        sender.wait()


@pytest.mark.parametrize("source,blank", [
    # a photo booth's plain backdrop, evenly lit, nobody in front: an empty booth, no alarm
    (["-f", "lavfi", "-i", "color=0xc8c8c8:size=1280x720:rate=25", "-vf", "noise=alls=20:allf=t"], False),
    # a lens cap on a sensor at full gain: strong noise, which used to pass for content
    (["-f", "lavfi", "-i", "color=0x141414:size=1280x720:rate=25", "-vf", "noise=alls=100:allf=t"], True),
], ids=["backdrop", "capped-full-gain"])
def test_dark_from_bright_an_empty_backdrop_is_no_blank_camera_a_noisy_cap_is(kiosk, tmp_path, source, blank):
    import urllib.request
    url = f"udp://127.0.0.1:{free_port()}"
    k = kiosk(stream=url, pose="facing", extra_halvo="camera_alarm_seconds = 5\n",
              extra_quorvin='[view]\nlisten = "127.0.0.1:8090"\n')
    sender = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", *source, "-c:v", "libx264", "-preset",
                               "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts", url + "?pkt_size=1316"])
    try:
        assert k.link("video").picture(timeout=20), k.log()[-2000:]
        if blank:
            assert k.wait_log("The camera has shown nothing for 5 s", 12), k.log()[-2000:]
        else:
            assert k.wait_log("The camera has shown an even, bright picture for 5 s", 12), k.log()[-2000:]
            assert "The camera has shown nothing" not in k.log()
        with urllib.request.urlopen("http://127.0.0.1:8090/metrics", timeout=5) as r:
            assert f"halvo_camera_blank {1 if blank else 0}" in r.read().decode()
    finally:
        sender.kill()
        sender.wait()
