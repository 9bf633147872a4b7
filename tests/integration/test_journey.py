"""The visitor's journey through the real kiosk: messages, photos, presence, resets."""
import base64
import json
import signal
import subprocess
import time

from kiosk import ACT_DOWN, ACT_UP, CONF_UP, FRONTEND, wait_for


def no_message(messages, seconds=1.0):
    extra = messages.frame(timeout=seconds)
    assert extra is None, extra
    return True


def test_activation_messages_follow_the_hands(kiosk):
    k = kiosk(stream="still", pose="facing")
    commands, messages = k.ready()
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    assert no_message(messages)
    k.set_pose("left_up")
    assert messages.frame() == ACT_UP
    k.set_pose("facing")
    assert messages.frame() == ACT_DOWN
    # Activation while the hand is already up: false, then nothing while it stays up.
    k.set_pose("left_up")
    assert messages.frame() == ACT_UP
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    assert no_message(messages)
    k.set_pose("facing")
    assert messages.frame() == ACT_DOWN
    k.set_pose("both_up")
    assert messages.frame() == ACT_UP
    assert k.count_log("Command recv: Activation") == 2


def test_photo_freeze_upload_and_tracking(kiosk, webservice):
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url)
    commands, messages = k.ready()
    video = k.link("video")

    def pictures(n=4):
        return [video.picture(timeout=5)[1] for _ in range(n)]

    live = pictures()
    assert len(set(live)) > 1  # a looping clip: pictures change
    commands.send_command({"command": "confirmation"})
    assert k.wait_log("No captured photo")
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    commands.send_command({"command": "photo"})
    starts = lambda: [r for r in webservice.requests("/api/games/tracking/") if '"event":"start"' in r["raw"]]
    assert wait_for(starts, 10)
    start = starts()[0]
    body = json.loads(start["raw"])
    assert start["raw"] == json.dumps({"event": "start", "game_instance": 7, "meta": {},
                                       "tracking": body["tracking"]}, separators=(",", ":"))
    assert body["tracking"].endswith(".0.1.0")
    time.sleep(0.3)
    # Pictures from before the freeze may still be in the sockets' buffers (800 x 800 RGBA
    # is 2.5 MB each, and the kernel grows the buffers to several of them); once the frozen
    # picture comes, every picture after it is the same.
    seen = pictures(12)
    frozen = seen[seen.index(seen[-1]):]
    assert len(frozen) >= 5 and len(set(frozen)) == 1
    assert no_message(messages, 0.5)
    k.set_pose("left_up")
    assert messages.frame() == CONF_UP
    commands.send_command({"command": "confirmation"})
    commands.send_command({"command": "event", "name": "rating", "meta": "{\"stars\": 5}"})
    commands.send_command({"command": "confirmation"})
    assert wait_for(lambda: len(webservice.requests("/api/upload/")) == 2, 15)
    assert len(set(pictures())) == 1  # still frozen through confirmation and event
    uploads = [json.loads(r["raw"]) for r in webservice.requests("/api/upload/")]
    assert uploads[0]["uuid"] == uploads[1]["uuid"]
    assert uploads[0]["app_id"] == 7 and uploads[0]["type"] == "jpg" and uploads[0]["access_code"] is None
    jpeg = base64.b64decode(uploads[0]["base64"])
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", "-"],
                           input=jpeg, capture_output=True, check=True)
    assert probe.stdout.strip() == b"800,800"
    tracked = lambda: [json.loads(r["raw"]) for r in webservice.requests("/api/games/tracking/")]
    assert wait_for(lambda: len(tracked()) >= 5, 10), tracked()
    events = tracked()
    assert [e["event"] for e in events] == ["photo", "start", "photo", "rating", "photo"]  # in the order made
    assert events[3]["meta"] == {"stars": 5}
    # The same session's photo confirmed twice: each confirmation is a photo of its own (its
    # own idempotency key), which the service stores in place of the session's first.
    assert sorted(p.name for p in (webservice.dir / "photos").iterdir()) == ["1.jpg"]
    heard = webservice.requests("/api/upload/")
    assert [(r.get("duplicate", False), r.get("replaced", False)) for r in heard] == [(False, False), (False, True)]
    assert heard[0]["idempotency_key"] != heard[1]["idempotency_key"]
    commands.send_command({"command": "activation"})
    end = time.monotonic() + 1.5
    while time.monotonic() < end:  # frozen pictures still queued in the socket buffers
        video.picture()
    assert len(set(pictures())) > 1  # live again


def test_no_presence_no_messages(kiosk):
    k = kiosk(stream="still", pose="facing")
    commands, messages = k.ready()
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    k.set_pose("nobody")  # the visitor leaves...
    assert no_message(messages, 1.0)
    k.set_pose("upper_left_up")  # ...and a raised hand shows up without a whole person in view
    assert no_message(messages, 1.5)


def test_facing_away_resets_the_detector_at_most_once_per_interval(kiosk):
    k = kiosk(stream="still", pose="away", reset_time=1.0)
    commands = k.link("commands")
    time.sleep(3.0)  # the detector starts after 2 s
    commands.send_command({"command": "activation"})
    assert k.wait_log("Resetting pose: 1", 10)
    assert k.wait_log("Resetting pose: 2", 10)
    assert k.wait_log("Resetting pose: 3", 10)
    log = k.log()
    assert "Resetting pose: 5" not in log
    requests = k.detector_requests()
    assert any(r["zero"] for r in requests)  # the black reset picture reached the detector
    assert requests[0]["top"] == 279 and requests[0]["left"] == 560 and requests[0]["width"] == 800


def test_front_end_stand_in_completes_a_journey(kiosk, webservice):
    k = kiosk(stream="still", pose="facing", instance=7, web_api_url=webservice.url, unity_exec=FRONTEND,
              env={"DISPLAY": ""})
    # The visitor: stands, raises a hand, lowers it, raises it again to confirm.
    steps = ["facing"] * 10 + ["left_up"] * 6 + ["facing"] * 6 + ["left_up"] * 6 + ["facing"] * 40
    for pose in steps:
        k.set_pose(pose)
        time.sleep(0.25)
        if webservice.requests("/api/upload/"):
            break
    assert wait_for(lambda: webservice.requests("/api/upload/"), 15), k.log()
    log = k.log()
    assert "step: activation" in log and "step: photo" in log and "step: confirmation" in log
    assert "traffic: " in log
    assert k.proc.poll() is None, log[-3000:]


def test_a_raised_hand_stays_up_through_a_stall_of_the_kiosk(kiosk):
    # A machine under load may not run the kiosk for longer than the hand window; a hand that
    # stayed up all along must not come out of it as down and up again.
    k = kiosk(stream="still", pose="left_up")
    commands, messages = k.ready()
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    assert messages.frame() == ACT_UP
    for _ in range(3):
        k.proc.send_signal(signal.SIGSTOP)
        time.sleep(0.6)
        k.proc.send_signal(signal.SIGCONT)
        assert no_message(messages)


def test_a_journey_at_a_small_boards_detector_rate(kiosk, webservice):
    """A Raspberry Pi 5 answers about 6 times a second: the windows of the hand rule and the
    presence are in time, not in answers, so a raise held 0.6 s is seen and the journey
    reaches the web service as at 25 answers a second."""
    started = time.monotonic()
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url, detector_args="--rate 6")
    commands, messages = k.ready()
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    for _ in range(3):
        k.set_pose("left_up")
        time.sleep(0.6)
        k.set_pose("facing")
        assert messages.frame(timeout=2) == ACT_UP
        assert messages.frame(timeout=2) == ACT_DOWN
    commands.send_command({"command": "photo"})
    k.set_pose("right_up")
    assert messages.frame(timeout=3) == CONF_UP
    commands.send_command({"command": "confirmation"})
    assert wait_for(lambda: webservice.requests("/api/upload/"), 15), k.log()[-2000:]
    rate = len(k.requests_file.read_text().splitlines()) / (time.monotonic() - started)
    print(f"the detector answered {rate:.1f} times a second")
    assert rate < 7.5  # the slow board's pace, not the camera's 25
    assert "Terminating process" not in k.log()


def input_event(kind, code, value):
    """A struct input_event as the kernel writes it on this machine (time, type, code, value)."""
    import struct
    return struct.pack("@llHHi", 0, 0, kind, code, value)


EV_SYN, EV_KEY = 0, 1


def test_a_button_press_is_a_raised_hand_with_nobody_seen_and_a_missing_button_is_waited_for(kiosk, tmp_path):
    import os
    device = tmp_path / "button-event-kbd"  # not there at start: a Bluetooth button not yet paired
    k = kiosk(stream="still", pose="nobody", extra_halvo=f'button_device = "{device}"\nbutton_key = 115\n')
    assert k.wait_log(f"The button {device} is not there", 10), k.log()[-2000:]
    time.sleep(2.5)
    assert k.count_log(f"The button {device} is not there") == 1  # said once
    os.mkfifo(device)
    assert k.wait_log(f"Button {device}: key 115 counts as a raised hand", 10), k.log()[-2000:]
    commands, messages = k.link("commands"), k.link("messages")
    time.sleep(1)
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN  # nobody is seen: no hand up
    assert no_message(messages)
    with open(device, "wb", buffering=0) as button:
        # Another key, a release and a repeat are no press.
        button.write(input_event(EV_KEY, 28, 1) + input_event(EV_SYN, 0, 0) + input_event(EV_KEY, 115, 0) +
                     input_event(EV_KEY, 115, 2))
        assert no_message(messages)
        # A press, its half written first: a raised hand for half a second, then down again.
        press = input_event(EV_KEY, 115, 1)
        button.write(press[:10])
        time.sleep(0.2)
        button.write(press[10:] + input_event(EV_SYN, 0, 0) + input_event(EV_KEY, 115, 0))
        pressed = time.monotonic()
        assert messages.frame() == ACT_UP
        assert messages.frame() == ACT_DOWN
        assert time.monotonic() - pressed >= 0.4
        # The confirmation too (after the photo step, a press is the raised hand that confirms).
        commands.send_command({"command": "photo"})
        assert no_message(messages, 0.5)
        button.write(press)
        assert messages.frame() == CONF_UP
    assert k.proc.poll() is None
