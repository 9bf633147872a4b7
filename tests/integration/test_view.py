"""The live view in a real browser: headless Chromium driven by Selenium, against the built
halvo with a looped video and the scripted detector."""
import base64
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service as DriverService

from kiosk import ACT_DOWN, ACT_UP, BUILD, CTL, wait_for

VIEW = "http://127.0.0.1:8090/"
# Where the browser test leaves its screenshot of the page (the README's picture is a copy).
SCREENSHOT = BUILD / "live-view.png"


@pytest.fixture
def browser():
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)
    driver.set_window_size(1100, 900)
    yield driver
    driver.quit()


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def wait_page(driver, script, timeout=10.0):
    """Waits until a script returns something true, and gives it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = js(driver, script)
        if value:
            return value
        time.sleep(0.05)
    return None


def message(link, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        body = link.frame(timeout=max(0.1, end - time.monotonic()))
        if body:
            return body
    return None


def test_the_page_shows_the_video_the_skeleton_and_the_hand_verdict(kiosk, browser):
    k = kiosk(stream="video", pose="facing", extra_quorvin='[view]\nlisten = "127.0.0.1:8090"\n')
    commands, messages = k.ready()
    browser.get(VIEW)

    # The video: pictures of 480 x 480 that change.
    assert wait_page(browser, "const v = document.getElementById('video');"
                              "return v.complete && v.naturalWidth > 0 && [v.naturalWidth, v.naturalHeight];") \
        == [480, 480]
    video = browser.find_element("id", "video")
    first = video.screenshot_as_png
    time.sleep(1)
    assert video.screenshot_as_png != first

    # The skeleton of the facing visitor is drawn where the shoulders are.
    pose = wait_page(browser, "return window.halvoView.pose && window.halvoView.pose.pose;")
    left, right = pose[11], pose[12]
    assert 0 < right[0] < left[0] < 1 and 0 < left[1] < 1  # facing: the left shoulder on the picture's right
    alpha = js(browser, """
        const g = document.getElementById('overlay').getContext('2d');
        return arguments[0].map(p => g.getImageData(Math.round(p[0] * 480), Math.round(p[1] * 480), 1, 1).data[3]);
        """, [left, right])
    assert all(a > 0 for a in alpha), alpha

    # A raised hand: the page says "up" within 1 s of the message on the messages port.
    commands.send_command({"command": "activation"})
    assert message(messages) == ACT_DOWN
    assert wait_page(browser, "return document.getElementById('verdict').textContent;") == "down"
    k.set_pose("left_up")
    assert message(messages) == ACT_UP
    sent = time.monotonic()
    assert wait_page(browser, "return document.getElementById('verdict').textContent == 'up';", timeout=1.0)
    assert time.monotonic() - sent <= 1.0

    # The journey: the command and the messages, with the session.
    journey = wait_page(browser, "const t = document.getElementById('lines').textContent;"
                                 "return t.includes('activation, hands up') && t;")
    assert "Activation" in journey
    assert len(browser.find_element("id", "session").text) == 36
    time.sleep(1.2)  # one more health report, with the front-end links
    browser.save_screenshot(str(SCREENSHOT))

    # A phone's width: everything fits without scrolling sideways.
    browser.set_window_size(375, 812)
    time.sleep(0.3)
    sizes = js(browser, "const d = document.documentElement; return [d.scrollWidth, d.clientWidth,"
                        "document.getElementById('stage').getBoundingClientRect().width];")
    assert sizes[0] <= sizes[1] <= 375 and 0 < sizes[2] <= sizes[1], sizes
    commands.close()
    messages.close()


def test_draw_debug_shows_the_detection_and_the_last_photo(kiosk, nats_server, browser):
    k = kiosk(stream="video", pose="facing", nats=nats_server.url,
              extra_quorvin='[view]\nlisten = "127.0.0.1:8090"\n')
    commands, messages = k.ready()
    browser.get(VIEW)
    assert wait_page(browser, "return window.halvoView.pose && window.halvoView.status;")
    # Off: neither the raw landmarks nor the photo.
    assert js(browser, "return 'raw' in window.halvoView.pose;") is False
    switch = subprocess.run([str(CTL), "--server", nats_server.url, "--timeout", "2", "debug", "true", "true"],
                            capture_output=True, text=True, timeout=30)
    assert switch.returncode == 0, switch.stderr
    region = wait_page(browser, "const p = window.halvoView.pose; return p.raw && p.region;")
    assert region and 0 <= region[0] < region[2] and 0 <= region[1] < region[3], region
    commands.send_command({"command": "activation"})
    commands.send_command({"command": "photo"})
    size = wait_page(browser, "const i = document.getElementById('photo');"
                              "return !document.getElementById('photo-box').hidden && i.complete &&"
                              " i.naturalWidth > 0 && [i.naturalWidth, i.naturalHeight];")
    assert size == [480, 480]
    commands.close()
    messages.close()


def status_of(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=5) as r:
            return r.status, dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers)


def status_code(url):
    """The status of a GET, reading no more than the head (streams never end)."""
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_beyond_loopback_every_request_needs_the_token(kiosk, browser):
    token = "view-token-7f3a9c"
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "0.0.0.0:8090"\ntoken = "{token}"\n')
    assert k.wait_log("Live view on http://0.0.0.0:8090/ (a token is asked)")
    cases = [
        ("", {}, 401),
        ("?token=wrong", {}, 401),
        ("?token=" + token[:-1], {}, 401),
        ("", {"Authorization": "Bearer wrong"}, 401),
        ("", {"Authorization": "Basic " + base64.b64encode(token.encode()).decode()}, 401),
        ("?token=" + token, {}, 200),
        ("", {"Authorization": "Bearer " + token}, 200),
    ]
    for path in ("", "events", "video.mjpg", "photo.jpg"):
        for query, headers, expected in cases:
            if expected == 200 and path in ("events", "video.mjpg"):
                continue  # streams: reached by the page below
            code, answer = status_of(VIEW + path + query, headers)
            wanted = 404 if expected == 200 and path == "photo.jpg" else expected
            assert code == wanted, (path, query, headers, code)
            if code == 401:
                assert answer.get("WWW-Authenticate", "").startswith("Bearer")
    # The page passes its token on to its streams.
    browser.get(VIEW + "?token=" + token)
    assert wait_page(browser, "const v = document.getElementById('video');"
                              "return v.complete && v.naturalWidth == 480 && window.halvoView.status;")
    assert token not in k.log()


@pytest.mark.parametrize("view, error", [
    ('listen = "0.0.0.0:8090"', '[view] listens on "0.0.0.0:8090", beyond this machine: give it a `token`'),
    ('listen = "127.0.0.1"', 'invalid value for key `listen` of [view]'),
    ('listen = "127.0.0.1:8090"\ntoken = ""', 'invalid value for key `token` of [view]: empty'),
])
def test_a_view_that_cannot_be_safe_stops_the_start(kiosk, view, error):
    k = kiosk(stream="still", extra_quorvin=f"[view]\n{view}\n")
    assert k.proc.wait(timeout=15) == 1
    assert error in k.log()


def test_the_address_in_use_is_a_clear_error(kiosk):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        k = kiosk(stream="still", extra_quorvin=f'[view]\nlisten = "127.0.0.1:{port}"\n')
        assert k.proc.wait(timeout=15) == 1
        assert f"The live view cannot listen on 127.0.0.1:{port}: Address already in use" in k.log()


def test_a_flood_at_the_view_starves_neither_its_viewers_nor_the_photos(kiosk, webservice):
    """50 streams, 50 clients sending their headers a byte a second and 1,000 idle connections
    at once, against a kiosk held to systemd's default of 1,024 open files: a viewer's page and
    event stream are answered within 2 s, a visitor's photo is delivered, and the view holds
    no more connections than its bound."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url,
              extra_quorvin='[view]\nlisten = "127.0.0.1:8090"\n', prefix=("prlimit", "--nofile=1024:1024"))
    commands, messages = k.ready()
    assert k.wait_log("Live view on http://127.0.0.1:8090/ (at most 242 connections)")
    held = []
    try:
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", 8090), timeout=5)
            s.sendall(b"GET /video.mjpg HTTP/1.1\r\nHost: kiosk\r\n\r\n")
            held.append(s)
        slow = [socket.create_connection(("127.0.0.1", 8090), timeout=5) for _ in range(50)]
        held += slow
        for _ in range(1000):
            held.append(socket.create_connection(("127.0.0.1", 8090), timeout=5))
        for s in slow:
            s.sendall(b"G")

        started = time.monotonic()
        with urllib.request.urlopen(VIEW, timeout=2) as r:
            assert r.status == 200 and b"<html" in r.read().lower()
        page = time.monotonic() - started
        # The six stream places are taken by the flood's first streams: the answer is a
        # prompt 503, as for any seventh viewer.
        assert status_code(VIEW + "events") == 503
        took = time.monotonic() - started
        print(f"under the flood: the page in {page:.2f} s, page and event stream in {took:.2f} s")
        assert took < 2

        fds = len(os.listdir(f"/proc/{k.proc.pid}/fd"))
        print(f"halvo holds {fds} descriptors under the flood")
        assert fds < 1024 - 400, fds  # the view's bound and the kiosk's own, with the reserve free
        # A client that sends its head a byte at a time is dropped within the head's 3 s.
        late = socket.create_connection(("127.0.0.1", 8090), timeout=5)
        held.append(late)
        opened, closed = time.monotonic(), None
        for byte in b"GET / HTTP/1.1\r\nHost: kiosk\r\n":
            try:
                late.sendall(bytes([byte]))
            except OSError:
                closed = time.monotonic()
                break
            time.sleep(0.4)
        assert closed is not None and closed - opened < 4.5, "the byte-a-time client still held"
        # A visitor's journey meanwhile: the photo reaches the service.
        commands.send_command({"command": "activation"})
        assert message(messages) == ACT_DOWN
        commands.send_command({"command": "photo"})
        commands.send_command({"command": "confirmation"})
        assert wait_for(lambda: len(webservice.requests("/api/upload/")) == 1, 20), k.log()[-2000:]
        metrics = urllib.request.urlopen(VIEW + "metrics", timeout=2).read().decode()
        dropped = {line.split("reason=\"")[1].split("\"")[0]: float(line.split()[-1])
                   for line in metrics.splitlines() if line.startswith("halvo_view_connections_dropped_total{")}
        assert dropped["crowded"] >= 1000 - 242 and dropped["slow"] >= 100, dropped
        assert "Too many open files" not in k.log() and "Couldn't connect" not in k.log()
        for s in held[:50]:  # the streams leave: a viewer gets one
            s.close()
        assert wait_for(lambda: status_code(VIEW + "events") == 200, 5)
        assert k.proc.poll() is None
    finally:
        for s in held:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
