"""The video crop set remotely with halvo-ctl over a real nats-server: applied to the
front-end's video and the detector's requests, refused as a whole when wrong, and kept
across a restart."""
import json
import subprocess
import time

from kiosk import CTL, wait_for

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
    lines = k.requests_file.read_text().splitlines() if k.requests_file.exists() else []
    if not lines:
        return None
    last = json.loads(lines[-1])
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
