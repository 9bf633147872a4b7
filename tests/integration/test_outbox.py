"""No photo lost, no visitor kept waiting: the outbox and the web service misbehaving."""
import json
import os
import subprocess
import time

import pytest

from kiosk import ACT_DOWN, CONF_UP, Service, free_port, wait_for


def journey(k, commands, messages):
    """activation, photo, confirmation: one photo confirmed."""
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    commands.send_command({"command": "photo"})
    commands.send_command({"command": "confirmation"})


def uploads(service):
    return [json.loads(r["raw"])["uuid"] for r in service.requests("/api/upload/")]


def waiting_photos(k):
    """The uuids of the photos in the kiosk's outbox, oldest first."""
    folder = k.photo_dir / "outbox"
    return [n[21 + 9:-4] for n in sorted(os.listdir(folder)) if n.endswith(".jpg")]


def test_a_silent_web_service_never_delays_the_visitor(kiosk, tmp_path):
    (tmp_path / "silent").mkdir()
    silent = Service(tmp_path / "silent", "--silent")
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=silent.url)
        commands, messages = k.ready()
        video = k.link("video")
        commands.send_command({"command": "activation"})
        assert messages.frame() == ACT_DOWN
        commands.send_command({"command": "photo"})
        sent = time.monotonic()
        arrivals = []
        while time.monotonic() - sent < 1.5:
            arrivals.append((time.monotonic(), video.picture(timeout=2)[1]))
        last = arrivals[-1][1]
        # The last live picture; none when the freeze held the very picture already shown.
        last_live = next((t for t, p in reversed(arrivals) if p != last), sent)
        frozen_after = max(0.0, last_live - sent)
        print(f"video frozen {1000 * frozen_after:.0f} ms after the photo command")
        assert frozen_after < 0.5  # was 15 s: the tracking request came first
        k.set_pose("left_up")
        asked = time.monotonic()
        assert messages.frame(timeout=3) == CONF_UP
        print(f"confirmation message {time.monotonic() - asked:.2f} s after the hand went up")
    finally:
        silent.stop()


@pytest.mark.parametrize("restart", [False, True], ids=["running", "killed-and-restarted"])
def test_photos_confirmed_during_an_outage_arrive_after_it_in_order_once(kiosk, tmp_path, restart):
    service = Service(tmp_path, port=free_port())
    url = service.url
    service.stop()  # the web service is down
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=url)
        commands, messages = k.ready()
        for _ in range(3):
            journey(k, commands, messages)
            time.sleep(0.5)
        assert wait_for(lambda: len(waiting_photos(k)) == 3, 10), os.listdir(k.photo_dir / "outbox")
        order = waiting_photos(k)
        assert k.wait_log("The web service does not answer", 10)
        if restart:
            k.stop()  # SIGKILL in the middle of the outage
            k = kiosk(stream="video", pose="facing", instance=7, web_api_url=url)
            assert k.wait_log("3 photos and ", 10)
        service.start()
        assert wait_for(lambda: len(uploads(service)) >= 3, 60), k.log()[-3000:]
        time.sleep(1)
        assert uploads(service) == order  # in order, each once
        # The service has them; the kiosk moves each out of the outbox once its answer is in.
        assert wait_for(lambda: waiting_photos(k) == [], 10), waiting_photos(k)
        for uuid in order:  # delivered photos stay in the photo folder, as before
            assert any(n.endswith(uuid + ".jpg") for n in os.listdir(k.photo_dir))
        events = [json.loads(r["raw"])["event"] for r in service.requests("/api/games/tracking/")]
        assert events == ["start", "photo"] * 3  # the tracking events of the outage too
        assert k.wait_log("The web service answers again after", 5)
    finally:
        service.stop()


def test_the_next_visitor_never_gets_the_last_photo(kiosk, webservice):
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url)
    commands, messages = k.ready()
    journey(k, commands, messages)
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    commands.send_command({"command": "confirmation"})
    assert k.wait_log("No captured photo")
    time.sleep(2)
    assert len(uploads(webservice)) == 1


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB file system for the photo folder (root only)."""
    folder = tmp_path / "uploads"
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here: " + r.stderr.strip())
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=False)


def test_a_full_disk_keeps_the_photo_in_memory_until_there_is_room(kiosk, webservice, small_disk):
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url)
    assert k.photo_dir == small_disk
    commands, messages = k.ready()
    filler = small_disk / "filler"
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    journey(k, commands, messages)
    assert k.wait_log("to the outbox " + str(small_disk / "outbox"), 10), k.log()[-3000:]
    assert "No space left on device" in k.log()
    time.sleep(1)
    leftovers = [n for n in os.listdir(small_disk / "outbox")]
    assert leftovers == [], leftovers  # no partial file
    assert uploads(webservice) == []
    filler.unlink()
    assert wait_for(lambda: len(uploads(webservice)) == 1, 20), k.log()[-2000:]
    assert wait_for(lambda: os.listdir(small_disk / "outbox") == [], 10), os.listdir(small_disk / "outbox")


def test_a_second_upload_of_a_uuid_is_answered_as_the_first(tmp_path):
    import base64
    import urllib.request
    service = Service(tmp_path)
    try:
        def upload(uuid, data):
            body = json.dumps({"uuid": uuid, "base64": base64.b64encode(data).decode()}).encode()
            request = urllib.request.Request(service.url + "/api/upload/", body, {"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=5) as r:
                return json.loads(r.read())
        first = upload("4f2a-one", b"photo one")
        again = upload("4f2a-one", b"photo one, sent again after a kill")
        other = upload("4f2a-two", b"photo two")
        assert again == first and other["id"] != first["id"]
        photos = sorted(p.name for p in (service.dir / "photos").iterdir())
        assert len(photos) == 2
        assert (service.dir / "photos" / f"{first['id']}.jpg").read_bytes() == b"photo one"
        assert [r.get("duplicate", False) for r in service.requests("/api/upload/")] == [False, True, False]
    finally:
        service.stop()
