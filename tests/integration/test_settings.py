"""The video crop set remotely with halvo-ctl over a real nats-server: applied to the
front-end's video and the detector's requests, refused as a whole when wrong, and kept
across a restart."""
import base64
import json
import subprocess
import time

from kiosk import ACT_DOWN, CTL, wait_for

MACHINE = "crop0123"


def ctl(server, *args):
    return subprocess.run([str(CTL), "--server", server.url, "--machine", MACHINE, "--timeout", "2", *args],
                          capture_output=True, text=True, timeout=30)


def crop_kiosk(kiosk, tmp_path, nats_server):
    (tmp_path / "machine-id").write_text(MACHINE + "\n")
    k = kiosk(stream="still", pose="facing", nats=nats_server.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    assert k.wait_log("Subscribed to quorvin." + MACHINE)
    return k


def video_crop(k):
    """(top, left, width) of the next pictures on port 8002."""
    video = k.link("video")
    try:
        for _ in range(3):
            fields, _ = video.picture(timeout=5)  # pictures in flight may predate a change
        return fields[4], fields[5], fields[3]
    finally:
        video.close()


def detector_crop(k):
    """(top, left, width) of the detector's newest request, or nothing before the first."""
    requests = k.detector_requests()
    if not requests:
        return None
    last = requests[-1]
    return last["top"], last["left"], last["width"]


def test_an_operator_sets_the_crop_and_it_stays_set(kiosk, nats_server, tmp_path):
    k = crop_kiosk(kiosk, tmp_path, nats_server)
    assert video_crop(k) == (279, 560, 800)
    done = ctl(nats_server, "set-config", '{"video_left": 500, "video_width": 704}')
    assert done.returncode == 0, done.stderr
    assert done.stdout == "video_left = 500\nvideo_width = 704\n"
    assert video_crop(k) == (279, 500, 704)
    assert wait_for(lambda: detector_crop(k) == (279, 500, 704), 5)
    table = ctl(nats_server, "config").stdout.splitlines()
    assert table[0].split() == ["key", "value", "default", "range"]
    assert table[2].split() == ["video_left", "500", "560", "0", "to", "1856,", "step", "1"]
    assert table[3].split() == ["video_width", "704", "800", "64", "to", "1920,", "step", "1"]
    assert "Setting video_left changed from 560 to 500 (asked on quorvin." + MACHINE + ")" in k.log()
    assert json.loads(k.settings_file.read_text()) == {"video_height": 800, "video_left": 500, "video_width": 704}

    # Refused as a whole: nothing changes and the reply names the key.
    for update, why in [('{"video_width": 10}', "video_width: 10 is not between 64"),
                        ('{"video_left": 1300}', "video_left: left 1300 + width 704 reach past the frame's width 1920"),
                        ('{"video_left": -3}', "video_left: -3 is not a value"),
                        ('{"video_height": 500.5}', "video_height: 500.5 is not a value"),
                        ('{"video_left": 400, "zoom": 2}', "zoom: no such setting")]:
        refused = ctl(nats_server, "set-config", update)
        assert refused.returncode == 1, update
        assert why in refused.stderr, (update, refused.stderr)
    assert video_crop(k) == (279, 500, 704)

    # A restart with the same configuration keeps the crop.
    k.stop()
    k = crop_kiosk(kiosk, tmp_path, nats_server)
    assert video_crop(k) == (279, 500, 704)
    assert "Setting video_left changed from 560 to 500 (saved in " in k.log()


def test_a_corrupt_settings_file_is_a_warning_and_the_defaults_apply(kiosk, nats_server, tmp_path):
    (tmp_path / "settings.json").write_text('{"video_left": 500, "video_width": 10')
    k = crop_kiosk(kiosk, tmp_path, nats_server)
    assert k.wait_log("Cannot apply the saved settings " + str(tmp_path / "settings.json"))
    assert "the default crop applies" in k.log()
    assert video_crop(k) == (279, 560, 800)
    (tmp_path / "settings.json").write_text('{"video_left": 1500}')  # readable, but reaches past the frame
    k.stop()
    k = crop_kiosk(kiosk, tmp_path, nats_server)
    assert k.wait_log("video_left: left 1500 + width 800 reach past the frame's width 1920")
    assert video_crop(k) == (279, 560, 800)
    assert k.proc.poll() is None


def decoded(jpeg):
    """(width, height, RGB bytes) of a JPEG."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", "-"],
                           input=jpeg, capture_output=True, check=True)
    width, height = (int(v) for v in probe.stdout.decode().strip().split(","))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         input=jpeg, capture_output=True, check=True).stdout
    return width, height, raw


def test_the_photo_has_the_crop_in_force_at_confirmation(kiosk, nats_server, webservice, tmp_path):
    """The crop moves between "photo" and "confirmation": the frozen video shows the new crop
    whole, and the upload has its size and the overlay (a 24-pixel white frame). A photo kept
    as the old crop's window came out 240 wide, or was lost ("Error sending photo")."""
    (tmp_path / "machine-id").write_text(MACHINE + "\n")
    k = kiosk(stream="video", pose="facing", nats=nats_server.url, instance=7, web_api_url=webservice.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    assert k.wait_log("Subscribed to quorvin." + MACHINE)
    commands, messages = k.ready()
    video = k.link("video")
    moves = [(1120, 800), (0, 400), (560, 800)]  # from the default 560, 800 and then each from the one before
    for n, (left, width) in enumerate(moves):
        commands.send_command({"command": "activation"})
        assert messages.frame() == ACT_DOWN
        commands.send_command({"command": "photo"})
        done = ctl(nats_server, "set-config", json.dumps({"video_left": left, "video_width": width}))
        assert done.returncode == 0, done.stderr
        frozen = None
        end = time.monotonic() + 5
        while time.monotonic() < end:  # pictures from before the change may still be queued
            fields, pixels = video.picture(timeout=5)
            if (fields[5], fields[3]) == (left, width):
                frozen = fields, pixels
                break
        assert frozen, "port 8002 never showed the new crop"
        fields, pixels = frozen
        assert fields[1] == len(pixels) == width * 800 * 4, fields  # the whole crop, not a sliver
        commands.send_command({"command": "confirmation"})
        assert wait_for(lambda: len(webservice.requests("/api/upload/")) == n + 1, 15), k.log()[-2000:]
        upload = json.loads(webservice.requests("/api/upload/")[-1]["raw"])
        w, h, rgb = decoded(base64.b64decode(upload["base64"]))
        assert (w, h) == (width, 800), (left, width)
        corner = [rgb[(y * w + x) * 3 + c] for y in range(2, 20) for x in range(2, 20) for c in range(3)]
        assert min(corner) > 200, (left, width)  # the overlay's white frame
    assert "Error sending photo" not in k.log()


def test_a_camera_of_720_rows_takes_a_crop_that_fits_it(kiosk, nats_server, tmp_path):
    """On a 1280 x 720 picture the region stands on the picture's last row: a 600 x 600
    region at left 100 is accepted and shown inside the picture, and the widgets' ranges
    are the picture's (every update was refused: the last row was fixed at 1078)."""
    still = tmp_path / "hd720.jpg"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=1280x720",
                    "-frames:v", "1", str(still)], check=True)
    (tmp_path / "machine-id").write_text(MACHINE + "\n")
    k = kiosk(stream=f"file://{still}", pose="facing", nats=nats_server.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    assert k.wait_log("Subscribed to quorvin." + MACHINE)
    video_crop(k)  # a first picture: its size is known
    done = ctl(nats_server, "set-config", '{"video_left": 100, "video_width": 600, "video_height": 600}')
    assert done.returncode == 0, done.stderr
    assert video_crop(k) == (120, 100, 592)  # rows 120 to 719; a width of a multiple of 16 is sent
    table = ctl(nats_server, "config").stdout.splitlines()
    assert table[1].split() == ["video_height", "600", "800", "64", "to", "720,", "step", "1"]
    assert table[2].split() == ["video_left", "100", "560", "0", "to", "1216,", "step", "1"]
    assert table[3].split() == ["video_width", "600", "800", "64", "to", "1280,", "step", "1"]
    refused = ctl(nats_server, "set-config", '{"video_height": 721}')
    assert refused.returncode == 1 and "video_height: 721 is not between 64 and the frame's height 720" in refused.stderr
