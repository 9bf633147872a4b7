"""No photo lost, no visitor kept waiting: the outbox and the web service misbehaving."""
import json
import os
import time

import pytest

from kiosk import ACT_DOWN, CONF_UP, Service, fill_disk, free_port, wait_for
from kiosk import small_disk as kiosk_disk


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
        assert frozen_after < 3  # was 15 s: the tracking request came first
        k.set_pose("left_up")
        asked = time.monotonic()
        assert messages.frame(timeout=3) == CONF_UP
        print(f"confirmation message {time.monotonic() - asked:.2f} s after the hand went up")
    finally:
        silent.stop()


def sequence(service):
    """What the service heard, in the order it came: tracking events by name, uploads as
    "upload <uuid>"; and when each came."""
    out = []
    for r in service.requests():
        body = json.loads(r["raw"])
        if r["path"] == "/api/games/tracking/":
            out.append((body["event"], r["time"]))
        elif r["path"] == "/api/upload/":
            out.append(("upload " + body["uuid"], r["time"]))
    return out


@pytest.mark.parametrize("restart", [False, True], ids=["running", "killed-and-restarted"])
def test_records_made_during_an_outage_arrive_after_it_in_order_one_at_a_time(kiosk, tmp_path, restart):
    """Two journeys (photo, an event, confirmation) while the service is down; then a service
    whose tracking answers take 1 s: it hears start, event, photo, upload, and again, each
    request after the answer to the one before, also after a kill in the middle."""
    service = Service(tmp_path, "--delay", "1", "--slow-path", "/api/games/tracking/", port=free_port())
    url = service.url
    service.stop()  # the web service is down
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=url)
        commands, messages = k.ready()
        for n in range(2):
            commands.send_command({"command": "activation"})
            assert messages.frame() == ACT_DOWN
            commands.send_command({"command": "photo"})
            commands.send_command({"command": "event", "name": f"chose-{n}", "meta": "{}"})
            commands.send_command({"command": "confirmation"})
        assert wait_for(lambda: len(waiting_photos(k)) == 2, 10), os.listdir(k.photo_dir / "outbox")
        order = waiting_photos(k)
        assert k.wait_log("The web service does not answer", 10)
        if restart:
            k.stop()  # SIGKILL in the middle of the outage
            k = kiosk(stream="video", pose="facing", instance=7, web_api_url=url)
            assert k.wait_log("2 photos and ", 10)
        service.start()
        expected = []
        for n, uuid in enumerate(order):
            expected += ["start", f"chose-{n}", "photo", "upload " + uuid]
        assert wait_for(lambda: len(sequence(service)) >= len(expected), 60), k.log()[-3000:]
        assert wait_for(lambda: waiting_photos(k) == [], 10), waiting_photos(k)
        heard = sequence(service)
        assert [name for name, _ in heard] == expected  # in order, each once
        for (name, at), (_, then) in zip(heard, heard[1:]):
            if name in ("start", "photo") or name.startswith("chose-"):
                assert then - at >= 0.9, (name, then - at)  # the next request waited for this answer
        for uuid in order:  # delivered photos stay in the photo folder, as before
            assert any(n.endswith(uuid + ".jpg") for n in os.listdir(k.photo_dir))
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
    """An 8 MiB file system for the photo folder (root only)."""
    with kiosk_disk(tmp_path / "uploads", "8m") as folder:
        yield folder


def test_a_full_disk_keeps_every_photo_in_memory_until_there_is_room(kiosk, webservice, small_disk):
    """Twelve visitors confirm their photo while the disk is full: three records each wait in
    memory (a count of 32 records used to lose the first photo); when space is freed, all
    twelve reach the service."""
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url)
    assert k.photo_dir == small_disk
    commands, messages = k.ready()
    filler = fill_disk(small_disk)
    for n in range(12):
        journey(k, commands, messages)
        assert wait_for(lambda: k.count_log("A photo waits in memory behind") == n + 1, 10), k.log()[-3000:]
    assert "No space left on device" in k.log()
    held = [line for line in k.log().splitlines() if "A photo waits in memory behind" in line][-1]
    print("memory held by 12 full-disk journeys:", held.split("behind ")[1])
    assert [n for n in os.listdir(small_disk / "outbox")] == []  # no partial file
    assert uploads(webservice) == []
    filler.unlink()
    assert wait_for(lambda: len(uploads(webservice)) == 12, 60), k.log()[-2000:]
    assert len(set(uploads(webservice))) == 12
    assert wait_for(lambda: os.listdir(small_disk / "outbox") == [], 10), os.listdir(small_disk / "outbox")
    assert "a photo lost" not in k.log() and "a tracking event lost" not in k.log()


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


def test_a_retake_reaches_the_service_a_retried_delivery_is_stored_once(kiosk, tmp_path):
    """photo, confirmation, photo again, confirmation in one session: the service stores the
    second photo in place of the first, as the kiosk keeps it. The first upload's answer is
    lost: that delivery is tried again with the same idempotency key and stored once."""
    import base64
    service = Service(tmp_path, "--lose-upload-answers", "1")
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=service.url)
        commands, messages = k.ready()
        journey(k, commands, messages)
        assert k.wait_log("The web service does not answer", 15), k.log()[-2000:]
        time.sleep(0.5)  # a later picture of the moving clip
        commands.send_command({"command": "photo"})
        commands.send_command({"command": "confirmation"})
        assert wait_for(lambda: len(service.requests("/api/upload/")) == 3, 30), k.log()[-2000:]
        assert wait_for(lambda: os.listdir(k.photo_dir / "outbox") == [], 10)
        heard = service.requests("/api/upload/")
        bodies = [json.loads(r["raw"]) for r in heard]
        assert len({b["uuid"] for b in bodies}) == 1  # one session
        keys = [r["idempotency_key"] for r in heard]
        assert keys[0] and keys[0] == keys[1] != keys[2]  # the retry's key is the first's
        assert [(r.get("duplicate", False), r.get("replaced", False)) for r in heard] == \
            [(False, False), (True, False), (False, True)]
        retake = base64.b64decode(bodies[2]["base64"])
        assert retake != base64.b64decode(bodies[0]["base64"])
        stored = sorted((service.dir / "photos").iterdir())
        assert [p.name for p in stored] == ["1.jpg"] and stored[0].read_bytes() == retake
        kept = [n for n in os.listdir(k.photo_dir) if n.endswith(bodies[0]["uuid"] + ".jpg")]
        assert len(kept) == 1 and (k.photo_dir / kept[0]).read_bytes() == retake  # the kiosk and the service agree
    finally:
        service.stop()


def test_a_slow_service_gets_every_record_in_order_one_at_a_time(kiosk, tmp_path):
    """A service that takes 1 s per answer and four visitors in quick succession: the records
    queue in the outbox and go one at a time, each after the answer to the one before, in
    the order made. (How slow a service may be for a given visitor rate: bench/delivery_bench.py.)"""
    delay, journeys = 1.0, 4
    service = Service(tmp_path, "--delay", str(delay))
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=service.url)
        commands, messages = k.ready()
        for _ in range(journeys):
            journey(k, commands, messages)
        assert wait_for(lambda: len(uploads(service)) == journeys, 3 * journeys * delay + 30), \
            f"{len(uploads(service))} of {journeys} photos uploaded"
        assert wait_for(lambda: os.listdir(k.photo_dir / "outbox") == [], 10)
        heard = sequence(service)
        assert [name.split()[0] for name, _ in heard] == ["start", "photo", "upload"] * journeys
        assert len(set(uploads(service))) == journeys
        times = [at for _, at in heard]
        assert all(b - a >= delay - 0.1 for a, b in zip(times, times[1:])), times  # never two at once
    finally:
        service.stop()


@pytest.mark.parametrize("rate,delivered", [(2048, True), (1, False)], ids=["2KB/s", "1B/s"])
def test_a_slow_answer_is_waited_for_a_stalled_one_is_retried(kiosk, tmp_path, rate, delivered):
    """An answer at 2 KB/s (40 KiB: 20 s) is slow, not dead (a 15-s total limit gave it up); one
    at a byte a second stalls: the upload is given up after 30 s below 1 KB/s and tried again,
    never counted as delivered, and the photo stays in the outbox."""
    # Only the photo's answer is slow: the tracking events before it go at once.
    service = Service(tmp_path, "--answer-rate", str(rate), "--slow-path", "/api/upload/")
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=service.url)
        commands, messages = k.ready()
        journey(k, commands, messages)
        assert wait_for(lambda: len(uploads(service)) >= 1, 10)
        uuid = uploads(service)[0]
        if delivered:
            assert wait_for(lambda: os.listdir(k.photo_dir / "outbox") == [], 45), k.log()[-2000:]
            assert any(n.endswith(uuid + ".jpg") for n in os.listdir(k.photo_dir))
            assert "does not answer" not in k.log()
        else:
            assert k.wait_log("The web service does not answer", 45), k.log()[-2000:]
            assert "Operation too slow" in k.log()
            assert waiting_photos(k) == [uuid]  # kept, to be tried again
            assert not any(n.endswith(uuid + ".jpg") for n in os.listdir(k.photo_dir))
    finally:
        service.stop()


def test_a_window_of_503s_keeps_every_visitors_last_photo_and_every_event_in_order(kiosk, tmp_path):
    """A service being redeployed answers 503 on every path for 25 s while four visitors come,
    two of them retaking their photo: afterwards every event and every photo reaches it once,
    in the order made, each visitor's last photo is the one it keeps, and tracking events
    (which used to count any answer as delivered) were tried again with the same key."""
    import base64
    window = tmp_path / "redeploying"
    window.write_text("503")
    service = Service(tmp_path, "--refuse-file", str(window))
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=service.url)
        commands, messages = k.ready()
        opened = time.monotonic()
        for n in range(4):
            journey(k, commands, messages)
            if n in (0, 2):  # a retake in the same session
                time.sleep(0.3)  # a later picture of the moving clip
                commands.send_command({"command": "photo"})
                commands.send_command({"command": "confirmation"})
        assert k.wait_log("The web service asks to try later", 10), k.log()[-2000:]
        time.sleep(max(0.0, 25 - (time.monotonic() - opened)))
        window.unlink()  # the service is back
        made = 4 * 3 + 2 * 3  # start, photo, upload per confirmation
        stored = lambda: [r for r in service.requests() if "refused" not in r and  # noqa: E731
                          r["path"] in ("/api/games/tracking/", "/api/upload/")]
        assert wait_for(lambda: len(stored()) >= made, 90), (len(stored()), k.log()[-3000:])
        assert wait_for(lambda: os.listdir(k.photo_dir / "outbox") == [], 10), os.listdir(k.photo_dir / "outbox")
        time.sleep(1)
        heard = stored()
        assert len(heard) == made, [r["path"] for r in heard]
        assert not any(r.get("duplicate") for r in heard)
        names = [json.loads(r["raw"]).get("event") or "upload" for r in heard]
        assert names == ["start", "photo", "upload"] * 6, names
        sessions = [json.loads(r["raw"])["uuid"] for r in heard if r["path"] == "/api/upload/"]
        assert len(set(sessions)) == 4
        assert sessions[0] == sessions[1] and sessions[3] == sessions[4]  # each retake after its first photo
        keys = {r["idempotency_key"] for r in heard if r["path"] == "/api/games/tracking/"}
        assert len(keys) == 12 and None not in keys
        refused = [r for r in service.requests() if r.get("refused") == 503 and r["path"] != "/api/tracking/heartbeat/"]
        assert refused and all(r["path"] == "/api/games/tracking/" for r in refused)  # the first record held the rest
        retried = {r["idempotency_key"] for r in refused}
        assert retried <= keys  # the refused event went again with its key
        # The service keeps each visitor's last photo, and so does the kiosk.
        last = {}
        for r in heard:
            if r["path"] == "/api/upload/":
                body = json.loads(r["raw"])
                last[body["uuid"]] = base64.b64decode(body["base64"])
        for uuid, jpeg in last.items():
            kept = [n for n in os.listdir(k.photo_dir) if n.endswith(uuid + ".jpg")]
            assert len(kept) == 1 and (k.photo_dir / kept[0]).read_bytes() == jpeg
        assert len(list((service.dir / "photos").iterdir())) == 4
    finally:
        service.stop()


def test_a_read_only_photo_folder_at_start_is_said_once_and_written_when_it_heals(kiosk, webservice, small_disk):
    """The photo folder's disk is read-only when the kiosk starts (ext4 after an I/O error on
    an SD card; it used to end with status 1, restarted every 2 s for ever): the kiosk starts,
    says so once, keeps the visitor's records in memory, and delivers them once the disk can
    be written again."""
    import subprocess as sp
    sp.run(["mount", "-o", "remount,ro", str(small_disk)], check=True)
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url)
        commands, messages = k.ready()
        assert k.count_log("is on a read-only disk") == 1, k.log()[-3000:]
        journey(k, commands, messages)
        assert k.wait_log("kept in memory and written later", 10), k.log()[-3000:]
        time.sleep(1)
        assert k.proc.poll() is None and uploads(webservice) == []
    finally:
        sp.run(["mount", "-o", "remount,rw", str(small_disk)], check=True)
    assert wait_for(lambda: len(uploads(webservice)) == 1, 30), k.log()[-3000:]
    assert [r for r in webservice.requests("/api/games/tracking/")]  # the events too
    assert k.count_log("is on a read-only disk") == 1
    assert k.wait_log("can be written again: the outbox is made", 5)


@pytest.mark.parametrize("runtime", [True, False], ids=["runtime-folder", "memory-only"])
def test_a_stop_while_the_disk_is_full_keeps_what_waits_in_memory_or_says_what_it_loses(kiosk, webservice, small_disk,
                                                                                        tmp_path, runtime):
    """A visitor's photo and events wait in memory while the disk is full, and the service is
    restarted (SIGTERM: an upgrade, systemctl restart). With the unit's runtime folder
    (RUNTIME_DIRECTORY) they wait there too and the next start delivers them; without one the
    stop says in one ERROR line what it loses."""
    import signal
    env = {"RUNTIME_DIRECTORY": str(tmp_path / "run")} if runtime else {}
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url, env=env)
    commands, messages = k.ready()
    filler = fill_disk(small_disk)
    journey(k, commands, messages)
    assert k.wait_log("A photo waits in memory behind", 10), k.log()[-3000:]
    os.kill(k.proc.pid, signal.SIGTERM)
    assert k.proc.wait(timeout=10) == -signal.SIGTERM
    lost = "The kiosk stops with 1 photos, 2 tracking events and 0 other records that only its memory held"
    filler.unlink()
    assert uploads(webservice) == []
    if not runtime:
        assert lost in k.log(), k.log()[-3000:]
        return
    assert "The kiosk stops with" not in k.log()
    k.stop()
    again = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url, env=env)
    assert again.wait_log("1 photos and 2 events that the photo folder refused before the last stop are taken back",
                          15), again.log()[-3000:]
    assert wait_for(lambda: len(uploads(webservice)) == 1, 20), again.log()[-3000:]
    events = [json.loads(r["raw"])["event"] for r in webservice.requests("/api/games/tracking/")]
    assert events == ["start", "photo"]
    assert os.listdir(tmp_path / "run" / "records" / "outbox") == []


def test_a_photo_stored_before_its_refusal_is_stored_once(kiosk, tmp_path):
    """The service stored the upload and a proxy on the way back answered 503: the photo goes
    again with the same Idempotency-Key, and the service keeps one copy."""
    service = Service(tmp_path, "--refuse", "/api/upload/:1:503:stored")
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=service.url)
        commands, messages = k.ready()
        journey(k, commands, messages)
        assert wait_for(lambda: len(service.requests("/api/upload/")) == 2, 30), k.log()[-2000:]
        assert wait_for(lambda: os.listdir(k.photo_dir / "outbox") == [], 10)
        first, again = service.requests("/api/upload/")
        assert first.get("refused") == 503 and first["idempotency_key"] == again["idempotency_key"]
        assert again.get("duplicate") is True
        assert len(list((service.dir / "photos").iterdir())) == 1
        assert k.count_log("The web service asks to try later") == 1
    finally:
        service.stop()
