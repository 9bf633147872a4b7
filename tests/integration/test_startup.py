"""Start-up and shutdown of the whole kiosk process."""
import time

from kiosk import wait_for


def test_launches_the_front_end_once_and_serves(kiosk):
    k = kiosk(stream="still")
    assert k.wait_log("Start worker 'is_person' thread")
    assert wait_for(lambda: (k.dir / "unity-started").exists(), 10)
    time.sleep(0.5)
    assert (k.dir / "unity-started").read_text() == "started\n"
    names = [line.split("'")[1] for line in k.log().splitlines() if "Start worker '" in line]
    assert names == ["tracker", "uploader", "heartbeat", "single_image_input", "unity_screenshot_taker", "unity_video_sender",
                     "unity_landmark_sender", "unity_command_receiver", "unity_state_sender", "mediapipe_pose_new",
                     "mediapipe_avg_pose", "is_person"]
    assert "Couldn't find quorvin.toml" not in k.log()
    assert k.proc.poll() is None


def test_missing_front_end_executable_stops_start_up(kiosk):
    k = kiosk(stream="still", unity_exec="/nonexistent/unity")
    assert k.proc.wait(timeout=15) != 0
    assert "ERROR halvo No such file or directory (os error 2)" in k.log()
    assert "Error: Cannot start unity exec: No such file or directory" in k.log()


def test_unsupported_stream_setting(kiosk):
    k = kiosk(stream=" rtsp://127.0.0.1/x")
    assert k.proc.wait(timeout=15) != 0
    assert "Error: Image - error starting new stream" in k.log()


def test_a_web_camera_not_plugged_in_yet_is_waited_for(kiosk):
    k = kiosk(stream="webcam://dev/video97")
    assert k.wait_log("Cannot open //dev/video97 (try 2)", 10), k.log()[-2000:]
    assert "Using web cam device //dev/video97" in k.log()
    assert "waiting for the camera" in k.log()
    assert k.link("video", timeout=5)  # the front-end is served meanwhile
    assert k.proc.poll() is None


def test_detector_exit_ends_the_process_with_status_1_quickly(kiosk):
    k = kiosk(stream="still")
    assert k.wait_for_landmarks()
    k.set_pose("exit")
    started = time.monotonic()
    assert k.proc.wait(timeout=10) == 1
    assert time.monotonic() - started < 4  # at once, not after the 5-s answer limit
    assert "Worker 'mediapipe_pose_new' thread exited. Terminating process" in k.log()


def test_missing_interpreter_ends_the_process_with_status_1(kiosk):
    k = kiosk(stream="still", python="/nonexistent/python")
    assert k.proc.wait(timeout=15) == 1
    assert "thread 'mediapipe_pose_new' failed: Mediapipe failed to start: No such file or directory" in k.log()
