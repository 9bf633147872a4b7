"""The live view in a real browser: headless Chromium driven by Selenium, against the built
halvo with a looped video and the scripted detector."""
import base64
import contextlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service as DriverService

from kiosk import ACT_DOWN, ACT_UP, BUILD, CTL, HALVO, wait_for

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


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


# Answers as they come: a redirect is looked at, not followed.
_OPENER = urllib.request.build_opener(_NoRedirect)


def status_of(url, headers=None, context=None):
    opener = _OPENER if context is None else urllib.request.build_opener(
        _NoRedirect, urllib.request.HTTPSHandler(context=context))
    try:
        with opener.open(urllib.request.Request(url, headers=headers or {}), timeout=5) as r:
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

@contextlib.contextmanager
def other_site(folder, page):
    """`folder` served on 127.0.0.1:8091 (another origin than the view) until the block ends,
    once `page` in it is served."""
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "8091", "--bind", "127.0.0.1",
                               "--directory", str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def served():
        try:
            return status_code(f"http://127.0.0.1:8091/{page}") == 200
        except urllib.error.URLError:
            return False
    try:
        assert wait_for(served, 10)
        yield
    finally:
        server.kill()
        server.wait()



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
        ("?token=" + token, {}, 303),  # exchanged for a cookie, see below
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
    # The page, reached with its token in the address, keeps its streams open by the cookie.
    browser.get(VIEW + "?token=" + token)
    assert browser.current_url == VIEW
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


def from_address(source, path, headers=None):
    """(status, headers) of a GET on the view sent from another loopback address."""
    connection = http.client.HTTPConnection("127.0.0.1", 8090, timeout=5, source_address=(source, 0))
    try:
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders())
    finally:
        connection.close()


def scraped(name, headers):
    status, _ = status_of(VIEW + "metrics", headers)
    assert status == 200
    with _OPENER.open(urllib.request.Request(VIEW + "metrics", headers=headers), timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return None


def test_each_key_opens_its_part_a_token_in_an_address_becomes_a_cookie_and_guessing_is_refused(kiosk):
    token, metrics_token = "view-token-7f3a9c", "metrics-only-41d2"
    view = f'[view]\nlisten = "0.0.0.0:8090"\ntoken = "{token}"\nmetrics_token = "{metrics_token}"\n'
    k = kiosk(stream="video", pose="facing", extra_quorvin=view)
    assert k.wait_log("Live view on http://0.0.0.0:8090/ (a token is asked; the metrics token opens /metrics and "
                      "/healthz)")
    # The metrics key opens the monitoring paths and nothing of the visitors.
    as_monitor = {"Authorization": "Bearer " + metrics_token}
    for path, expected in [("metrics", {200}), ("healthz", {200, 503}), ("", {403}), ("photo.jpg", {403}),
                           ("events", {403}), ("video.mjpg", {403})]:
        assert status_of(VIEW + path, as_monitor)[0] in expected, path

    # A token in the address: a redirect to the address without it, and a cookie that is not
    # the token and opens the page and its streams.
    code, answer = status_of(VIEW + "?a=1&token=" + token + "&b=2")
    assert code == 303 and answer["Location"] == "/?a=1&b=2", answer
    cookie = answer["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Lax" in cookie and "Path=/" in cookie and token not in cookie
    session = {"Cookie": cookie.split(";")[0]}
    for path, expected in [("", 200), ("photo.jpg", 404), ("video.mjpg", 200), ("events", 200), ("metrics", 200)]:
        assert status_of(VIEW + path, session)[0] == expected, path
    assert status_of(VIEW + "//evil.example/?token=" + token)[1]["Location"] == "/evil.example/"
    # The metrics key given in an address stands for the metrics key only.
    code, answer = status_of(VIEW + "metrics?token=" + metrics_token)
    assert code == 303 and answer["Location"] == "/metrics"
    monitor_session = {"Cookie": answer["Set-Cookie"].split(";")[0]}
    assert status_of(VIEW + "metrics", monitor_session)[0] == 200
    assert status_of(VIEW + "", monitor_session)[0] == 403

    # Ten different wrong tokens within a minute from one address: that address's token
    # attempts are refused for a minute; a right token and a valid session from that very
    # address (a venue's NAT, a reverse proxy) still get in, and the others are served.
    wrong_before = scraped("halvo_view_wrong_tokens_total", as_monitor)
    for i in range(10):
        assert from_address("127.0.0.3", f"/?token=guess-{i}")[0] == 401
    code, answer = from_address("127.0.0.3", "/?token=guess-10")
    assert code == 429 and answer["Retry-After"] == "60"
    assert from_address("127.0.0.3", "/", {"Authorization": "Bearer " + token})[0] == 200
    assert from_address("127.0.0.3", "/", session)[0] == 200
    assert from_address("127.0.0.3", "/metrics", as_monitor)[0] == 200
    assert from_address("127.0.0.4", "/", {"Authorization": "Bearer " + token})[0] == 200
    # The same wrong token asked again and again (a monitor with an old key) is one guess.
    for _ in range(15):
        assert from_address("127.0.0.5", "/metrics", {"Authorization": "Bearer old-key"})[0] == 401
    assert from_address("127.0.0.5", "/metrics", as_monitor)[0] == 200
    assert scraped("halvo_view_wrong_tokens_total", as_monitor) - wrong_before == 25
    assert scraped("halvo_view_refused_total", as_monitor) >= 1
    assert token not in k.log() and metrics_token not in k.log()

    # A restart forgets every session.
    k.stop()
    k = kiosk(stream="video", pose="facing", extra_quorvin=view)
    assert k.wait_log("Live view on http://0.0.0.0:8090/")
    assert status_of(VIEW + "", session)[0] == 401


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files."""
    certificate, key = folder / f"{name}.pem", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=kiosk", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True, timeout=30)
    return certificate, key


def test_the_view_over_https_and_a_pair_that_does_not_match(kiosk, tmp_path):
    certificate, key = make_certificate(tmp_path, "view")
    _, other_key = make_certificate(tmp_path, "other")
    token = "view-token-7f3a9c"
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{token}"\n'
                            f'certificate = "{certificate}"\nkey = "{key}"\n')
    assert k.wait_log("Live view on https://127.0.0.1:8090/ (a token is asked)")
    trusted = ssl.create_default_context(cafile=str(certificate))
    secure = "https://127.0.0.1:8090/"
    assert status_of(secure + "metrics", {"Authorization": "Bearer " + token}, trusted)[0] == 200
    code, answer = status_of(secure + "?token=" + token, context=trusted)
    assert code == 303 and "Secure" in answer["Set-Cookie"]
    assert status_of(secure, {"Cookie": answer["Set-Cookie"].split(";")[0]}, trusted)[0] == 200
    with pytest.raises(urllib.error.URLError):  # a client that does not trust it
        status_of(secure, {"Authorization": "Bearer " + token}, ssl.create_default_context())
    # Plain HTTP on the HTTPS port is not served, and told why.
    connection = http.client.HTTPConnection("127.0.0.1", 8090, timeout=5)
    connection.request("GET", "/", headers={"Authorization": "Bearer " + token})
    plain = connection.getresponse()
    assert plain.status == 400 and "use https://" in plain.read().decode()
    connection.close()
    assert k.proc.poll() is None
    k.stop()

    # A key of another certificate, or a file that cannot be read: named by the check and at start.
    for bad_key, named in [(other_key, f"`key` of [view]: {other_key} does not belong to the certificate "
                                       f"{certificate}"),
                           (tmp_path / "missing.key", f"`key` of [view]: {tmp_path / 'missing.key'} cannot be read: "
                                                      "No such file or directory")]:
        k = kiosk(stream="still", extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ncertificate = "{certificate}"\n'
                                                 f'key = "{bad_key}"\n')
        assert k.proc.wait(timeout=15) == 1
        assert "The live view cannot serve HTTPS: " + named in k.log(), k.log()[-2000:]
        check = subprocess.run([str(HALVO), "--check"], cwd=k.dir, capture_output=True, text=True, timeout=60)
        assert check.returncode != 0 and named in check.stdout + check.stderr, check.stdout + check.stderr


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


def post(url, body, headers):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json", **headers})
    try:
        with _OPENER.open(request, timeout=5) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        text = e.read()
        return e.code, json.loads(text) if text.startswith(b"{") else {"text": text.decode()}


SETUP_SHOT = BUILD / "setup-page.png"


def test_the_setup_page_places_the_region_by_dragging_and_saves_it(kiosk, browser, tmp_path):
    token, metrics_token = "setup-token-5c1e0b7d", "metrics-token-93ab27"
    view = f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{token}"\nmetrics_token = "{metrics_token}"\n'
    k = kiosk(stream="video", pose="facing", extra_quorvin=view)
    k.ready()
    # The metrics key opens nothing of it.
    as_monitor = {"Authorization": "Bearer " + metrics_token}
    for path in ("setup", "camera.mjpg", "setup/form-token"):
        assert status_of(VIEW + path, as_monitor)[0] == 403, path
    assert post(VIEW + "setup/region", {"video_left": 0, "video_width": 800, "video_height": 800},
                as_monitor)[0] == 403

    browser.get(VIEW + "setup?token=" + token)
    assert browser.current_url == VIEW + "setup"
    # The camera's whole picture (1920 x 1080, scaled to 960 x 540) with the region on it.
    assert wait_page(browser, "const v = document.getElementById('camera');"
                              "return v.complete && v.naturalWidth > 0 && [v.naturalWidth, v.naturalHeight];",
                     15) == [960, 540]
    state = wait_page(browser, "const s = window.halvoSetup;"
                               "return s.region && s.formToken && s.pose && s.pose.pose && s;", 15)
    assert state["region"] == {"left": 560, "top": 279, "size": 800, "bottom": 1079}, state["region"]
    assert "1920x1080" in state["status"]["camera"]["mode"]
    assert browser.find_element("id", "save").get_attribute("disabled")

    # A drag with the pointer, 100 canvas pixels (200 picture pixels) to the left.
    from selenium.webdriver.common.action_chains import ActionChains
    canvas = browser.find_element("id", "overlay")
    rect = canvas.rect
    k_scale = rect["width"] / 1920
    grab = ((560 + 400) * k_scale - rect["width"] / 2, (279 + 400) * k_scale - rect["height"] / 2)
    ActionChains(browser).move_to_element_with_offset(canvas, *grab).click_and_hold().move_by_offset(-50, 0) \
        .move_by_offset(-50, 30).release().perform()
    moved = js(browser, "return window.halvoSetup.region;")
    assert abs(moved["left"] - 360) <= 4 and moved["size"] == 800 and moved["top"] == 279, moved
    # The corner, 40 canvas pixels up: a larger square, still on the bottom.
    corner = ((moved["left"] + 800) * k_scale - 4 - rect["width"] / 2, 279 * k_scale + 4 - rect["height"] / 2)
    ActionChains(browser).move_to_element_with_offset(canvas, *corner).click_and_hold().move_by_offset(0, -40) \
        .release().perform()
    resized = js(browser, "return window.halvoSetup.region;")
    assert 870 <= resized["size"] <= 890 and resized["top"] + resized["size"] == 1079, resized
    browser.find_element("id", "save").click()
    saved = wait_page(browser, "return window.halvoSetup.saved;")
    assert "error" not in saved, saved
    assert saved["config"]["video_left"]["value"] == resized["left"], saved
    assert saved["config"]["video_width"]["value"] == resized["size"], saved
    browser.save_screenshot(str(SETUP_SHOT))

    # Saved as set_config saves, and the front-end's video follows.
    settings = json.loads(k.settings_file.read_text())
    assert settings["video_left"] == resized["left"] and settings["video_height"] == resized["size"], settings
    video = k.link("video")
    assert wait_for(lambda: (lambda f: f and f[0][5] == resized["left"] // 16 * 16 or
                             f and f[0][5] == resized["left"])(video.picture(timeout=5)), 10)
    assert k.wait_log("asked on the live view's setup page")

    # A change the page did not make: from another site (a form the browser posts, without
    # the session's cookie), with the cookie but another origin, or without the form token.
    (tmp_path / "forged.html").write_text(
        '<form method="POST" action="http://127.0.0.1:8090/setup/region" enctype="text/plain">'
        '<input name=\'{"video_left": 0, "video_width": 600, "video_height": 600, "x": "\' value=\'"}\'>'
        '</form><script>document.forms[0].submit()</script>')
    with other_site(tmp_path, "forged.html"):
        browser.get("http://127.0.0.1:8091/forged.html")
        assert wait_page(browser, "return location.port === '8090' && document.body.innerText;", 10)
    # The browser sent its cookie (another port of the same host is the same site) and its
    # origin: refused by the origin, nothing changed.
    assert k.wait_log("setup change from 127.0.0.1 refused: a change from another site")
    cookie = {"Cookie": "halvo_view=" + browser.get_cookie("halvo_view")["value"]}
    form = state["formToken"]
    change = {"video_left": 0, "video_width": 600, "video_height": 600}
    assert post(VIEW + "setup/region", change, {**cookie, "Origin": "http://evil.example",
                                                "X-Halvo-Form-Token": form})[0] == 403
    assert post(VIEW + "setup/region", change, {**cookie, "Origin": "http://127.0.0.1:8090"})[0] == 403
    assert post(VIEW + "setup/region", change, {**cookie, "Origin": "http://127.0.0.1:8090",
                                                "X-Halvo-Form-Token": "0" * 64})[0] == 403
    assert json.loads(k.settings_file.read_text())["video_left"] == resized["left"]
    # With both, the region's own checks still hold: a square past the picture's edge is refused.
    code, answer = post(VIEW + "setup/region", {"video_left": 1500, "video_width": 600, "video_height": 600},
                        {**cookie, "Origin": "http://127.0.0.1:8090", "X-Halvo-Form-Token": form})
    assert code == 422 and answer["error"].startswith("video_"), answer
    assert answer["config"]["video_left"]["value"] == resized["left"]


def test_stalled_handshakes_and_heads_hold_no_handler_and_a_huge_head_is_refused(kiosk, tmp_path):
    """Thirty TLS handshakes stalled after the client's hello and thirty connections stalled
    halfway through their head: the gate holds them all without a thread, so the operator's
    requests are answered at once, and each is dropped at the deadline, counted by reason."""
    import socket
    certificate, key = make_certificate(tmp_path, "view")
    token = "view-token-7f3a9c"
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{token}"\n'
                            f'certificate = "{certificate}"\nkey = "{key}"\n')
    assert k.wait_log("Live view on https://127.0.0.1:8090/")
    trusted = ssl.create_default_context(cafile=str(certificate))
    bearer = {"Authorization": "Bearer " + token}

    def dropped(reason):
        with urllib.request.urlopen(urllib.request.Request("https://127.0.0.1:8090/metrics", headers=bearer),
                                    context=trusted, timeout=5) as r:
            for line in r.read().decode().splitlines():
                if line.startswith(f'halvo_view_connections_dropped_total{{reason="{reason}"}}'):
                    return float(line.split()[-1])
        return 0.0
    slow_before = dropped("slow")
    held = []
    for _ in range(30):  # the hello sent, the rest of the handshake never
        raw = socket.create_connection(("127.0.0.1", 8090))
        raw.setblocking(False)
        tls = trusted.wrap_socket(raw, server_hostname="127.0.0.1", do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        held.append(tls)
    for _ in range(30):  # the handshake made, half a head
        tls = trusted.wrap_socket(socket.create_connection(("127.0.0.1", 8090)), server_hostname="127.0.0.1")
        tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        held.append(tls)
    # Ten handlers would all be taken if the gate handed these over: within 2 s (the stalled
    # ones are held for 3 s), each request is answered.
    for _ in range(3):
        assert status_of("https://127.0.0.1:8090/healthz", bearer, trusted)[0] in (200, 503)
        with urllib.request.urlopen(urllib.request.Request("https://127.0.0.1:8090/metrics", headers=bearer),
                                    context=trusted, timeout=2) as r:
            assert r.status == 200
    assert wait_for(lambda: dropped("slow") - slow_before >= 60, 10), dropped("slow")
    for s in held:
        s.close()

    # A head that fills the gate's 16 KiB without ending: 431, said by the gate.
    tls = trusted.wrap_socket(socket.create_connection(("127.0.0.1", 8090)), server_hostname="127.0.0.1")
    tls.settimeout(5)
    tls.sendall(b"GET / HTTP/1.1\r\nX-Long: " + b"a" * (17 << 10))
    assert tls.recv(64).startswith(b"HTTP/1.1 431 ")
    tls.close()
    assert dropped("too_large") == 1
    assert k.proc.poll() is None


def raw_get(target, host="127.0.0.1:8090"):
    """The status line and headers of a GET whose target is sent byte for byte."""
    import socket
    with socket.create_connection(("127.0.0.1", 8090), timeout=5) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    return int(head[0].split()[1]), {k.lower(): v for k, v in (line.split(": ", 1) for line in head[1:])}


def test_a_token_in_any_spelling_leaves_the_address_which_is_encoded_and_a_link_from_elsewhere_lands(kiosk, browser,
                                                                                                      tmp_path):
    token = "view-token-7f3a9c"
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{token}"\n')
    assert k.wait_log("Live view on http://127.0.0.1:8090/")
    # The server reads `%74oken` as `token`: it leaves the address too (no redirect loop).
    for target, location in [(f"/?a=1&%74oken={token}&b=2", "/?a=1&b=2"),
                             (f"/?%74%6Fken={token}", "/"),
                             (f"/a\\b?token={token}", "/a%5Cb"),
                             (f"/caf\xe9?x=\t1&token={token}", "/caf%E9?x=%091"),
                             (f"/?q=%41%zz&token={token}", "/?q=%41%25zz")]:
        code, headers = raw_get(target.encode("latin-1"))
        assert code == 303 and headers["location"] == location, (target, code, headers)
        assert token not in headers["location"]
        assert "SameSite=Lax" in headers["set-cookie"]
    # A link to the view with its token, followed from another site (localhost is another
    # site than 127.0.0.1): the page it lands on is open.
    (tmp_path / "chat.html").write_text(f'<a id="link" href="http://127.0.0.1:8090/?token={token}">the kiosk</a>')
    with other_site(tmp_path, "chat.html"):
        browser.get("http://localhost:8091/chat.html")
        browser.find_element("id", "link").click()
        assert wait_page(browser, "return location.href === 'http://127.0.0.1:8090/' && window.halvoView &&"
                                  " window.halvoView.status;", 15), browser.page_source[:500]


def test_the_check_shows_the_view_and_a_plain_view_beyond_loopback_is_warned_about(kiosk, tmp_path):
    token = "view-token-7f3a9c"
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "0.0.0.0:8090"\ntoken = "{token}"\nmetrics_token = "metrics-only-41d2x"\n')
    assert k.wait_log("Live view on http://0.0.0.0:8090/")
    warning = 'over plain HTTP: its token, session cookie and the visitors\' video cross the network in the clear'
    assert k.count_log(warning) == 1, k.log()[-2000:]
    check = subprocess.run([str(HALVO), "--check"], cwd=k.dir, capture_output=True, text=True, timeout=30)
    assert 'view.listen = "0.0.0.0:8090" (plain HTTP)' in check.stdout, check.stdout
    assert 'view.token = "***" (opens everything)' in check.stdout
    assert 'view.metrics_token = "***" (opens /metrics and /healthz)' in check.stdout
    assert warning in check.stdout and token not in check.stdout
    k.stop()


def test_with_an_rsa_certificate_tls_1_2_offers_forward_secret_aead_suites_only(kiosk, tmp_path):
    certificate, key = tmp_path / "rsa.pem", tmp_path / "rsa.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kiosk",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(certificate)],
                   check=True, capture_output=True, timeout=60)
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "view-token-7f3a9c"\n'
                            f'certificate = "{certificate}"\nkey = "{key}"\n')
    assert k.wait_log("Live view on https://127.0.0.1:8090/")

    def handshake(cipher):
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:8090", "-tls1_2", "-cipher", cipher],
                           input="", capture_output=True, text=True, timeout=30)
        return r.returncode == 0 and "Cipher is " + cipher in r.stdout
    for weak in ("AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256"):
        assert not handshake(weak), weak
    for strong in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"):
        assert handshake(strong), strong
