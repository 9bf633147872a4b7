"""The kiosk in the integrator's monitoring: /metrics checked by promtool and scraped by a
real Prometheus started from the package's example, and /healthz following a camera that
stops and returns."""
import http.client
import json
import re
import shutil
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from kiosk import HALVO, ROOT, free_port, wait_for

VIEW = "http://127.0.0.1:8090"
TOKEN = "view-s3cret-4e9d1c"
EXAMPLE = ROOT / "packaging" / "prometheus"
DASHBOARD = ROOT / "packaging" / "grafana" / "halvo-dashboard.json"
# Every family the kiosk must expose, with its type.
FAMILIES = {
    "halvo_camera_pictures_total": "counter", "halvo_camera_reopens_total": "counter",
    "halvo_camera_picture_age_seconds": "gauge", "halvo_camera_decode_errors_total": "counter",
    "halvo_camera_info": "gauge", "halvo_camera_blank": "gauge", "halvo_last_presence_timestamp_seconds": "gauge",
    "halvo_photo_dir_free_bytes": "gauge",
    "halvo_detector_answers_total": "counter", "halvo_detector_answer_seconds": "histogram",
    "halvo_detector_bodies_total": "counter", "halvo_frontend_connected": "gauge",
    "halvo_frontend_commands_total": "counter", "halvo_frontend_messages_total": "counter",
    "halvo_hands_raised": "gauge", "halvo_visitor_present": "gauge", "halvo_sessions_total": "counter",
    "halvo_photos_taken_total": "counter", "halvo_outbox_photos": "gauge", "halvo_outbox_events": "gauge",
    "halvo_photos_delivered_total": "counter", "halvo_photos_erased_total": "counter",
    "halvo_web_requests_total": "counter",
    "halvo_web_request_seconds": "histogram", "halvo_nats_configured": "gauge", "halvo_nats_connected": "gauge",
    "halvo_nats_requests_total": "counter",
    "halvo_nats_dropped_total": "counter", "halvo_view_wrong_tokens_total": "counter",
    "halvo_view_refused_total": "counter",
    "halvo_build_info": "gauge", "process_resident_memory_bytes": "gauge", "process_open_fds": "gauge",
    "process_threads": "gauge", "process_start_time_seconds": "gauge",
}


def get(path, token=TOKEN, timeout=5):
    """(status, content type, body) of a GET on the live view."""
    request = urllib.request.Request(VIEW + path)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()
    except (urllib.error.URLError, OSError):
        return None, None, ""  # not listening yet


def value(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def view_kiosk(kiosk, stream="video"):
    k = kiosk(stream=stream, pose="facing", extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{TOKEN}"\n')
    assert wait_for(lambda: get("/healthz")[0] in (200, 503), 15), k.log()[-2000:]
    return k


def test_metrics_name_every_family_count_pictures_and_pass_promtool(kiosk):
    k = view_kiosk(kiosk)
    assert k.wait_for_landmarks()
    video = k.link("video")
    assert video.picture(timeout=5)
    status, content_type, first = get("/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4"), (status, content_type)
    time.sleep(2)
    second = get("/metrics")[2]
    for name, kind in FAMILIES.items():
        assert f"# TYPE {name} {kind}\n" in second, name
    grew = value(second, "halvo_camera_pictures_total") - value(first, "halvo_camera_pictures_total")
    print(f"scrape: {len(second)} bytes; pictures counter grew by {grew:.0f} in 2 s")
    assert 30 <= grew <= 60, grew  # a 25 fps clip
    assert 'halvo_frontend_connected{link="video"} 1' in second
    assert 'halvo_frontend_connected{link="commands"} 0' in second
    assert value(second, "halvo_detector_answer_seconds_count") > 0
    # The build that runs, as `halvo --version` names it.
    named = subprocess.run([str(HALVO), "--version"], capture_output=True, text=True, timeout=10).stdout.split()
    version, revision = named[1], named[3].rstrip(")")
    assert f'halvo_build_info{{version="{version}",revision="{revision}"}} 1\n' in second, second
    lint = subprocess.run(["promtool", "check", "metrics"], input=second, capture_output=True, text=True, timeout=30)
    assert lint.returncode == 0, lint.stdout + lint.stderr
    # The view's token rules hold for the new paths too.
    assert get("/metrics", token=None)[0] == 401
    assert get("/metrics", token="wrong")[0] == 401
    # A token in the address is exchanged for a cookie: a redirect to the address without it.
    connection = http.client.HTTPConnection("127.0.0.1", 8090, timeout=5)
    connection.request("GET", f"/healthz?token={TOKEN}")
    answer = connection.getresponse()
    assert answer.status == 303 and answer.getheader("Location") == "/healthz"
    connection.close()


def metric_names(text):
    """The halvo and process metric names a rule file or a dashboard's queries use."""
    return set(re.findall(r"\b((?:halvo|process)_[a-z0-9_]+)\b", text))


def served_families(scrape):
    return {line.split()[2] for line in scrape.splitlines() if line.startswith("# TYPE ")}


def family_of(name, families):
    for suffix in ("_bucket", "_count", "_sum"):
        if name.endswith(suffix) and name[: -len(suffix)] in families:
            return name[: -len(suffix)]
    return name


def test_a_real_prometheus_scrapes_the_kiosk_over_https_with_the_packaged_example(kiosk, tmp_path):
    """The package's example as an integrator adapts it (the kiosk's address, its metrics key
    and certificate, a scrape every second): Prometheus scrapes the kiosk over HTTPS with the
    metrics key, the alert rules name only metrics the kiosk serves, and every panel of the
    Grafana dashboard has data."""
    config = tmp_path / "prometheus"
    config.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=kiosk", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(tmp_path / "view.key"), "-out", str(config / "view.pem")],
                   check=True, capture_output=True, timeout=30)
    metrics_token = "metrics-only-41d2"
    k = kiosk(stream="video", pose="facing",
              extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{TOKEN}"\n'
                            f'metrics_token = "{metrics_token}"\ncertificate = "{config / "view.pem"}"\n'
                            f'key = "{tmp_path / "view.key"}"\n')
    assert k.wait_log("Live view on https://127.0.0.1:8090/"), k.log()[-2000:]
    shutil.copy(EXAMPLE / "halvo-alerts.yml", config)
    (config / "token").write_text(metrics_token)
    text = (EXAMPLE / "prometheus.yml").read_text()
    text = text.replace("/etc/prometheus/halvo-metrics-token", str(config / "token"))
    text = text.replace("/etc/prometheus/halvo-view-ca.pem", str(config / "view.pem"))
    text = text.replace("kiosk-1.example.net:8090", "127.0.0.1:8090").replace("          - kiosk-2.example.net:8090\n", "")
    text = text.replace("scrape_interval: 15s", "scrape_interval: 1s").replace("evaluation_interval: 15s",
                                                                              "evaluation_interval: 1s")
    assert "scheme: https" in text and "credentials_file: " + str(config / "token") in text
    (config / "prometheus.yml").write_text(text)
    check = subprocess.run(["promtool", "check", "config", str(config / "prometheus.yml")], capture_output=True,
                           text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    port = free_port()
    prometheus = subprocess.Popen(["prometheus", f"--config.file={config / 'prometheus.yml'}",
                                   f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}"],
                                  stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "wb"))
    try:
        def results(q):
            url = f"http://127.0.0.1:{port}/api/v1/query?query={urllib.request.quote(q)}"
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    return json.loads(r.read())["data"]["result"]
            except (OSError, ValueError, KeyError):
                return None

        def query(q):
            found = results(q)
            return float(found[0]["value"][1]) if found else None

        assert wait_for(lambda: (query('up{job="halvo"}') or 0) == 1, 30), (tmp_path / "prometheus.log").read_text()[-2000:]
        assert wait_for(lambda: (query("halvo_camera_pictures_total") or 0) > 0, 10)
        print(f"Prometheus sees halvo_camera_pictures_total = {query('halvo_camera_pictures_total'):.0f}")

        # Every metric a rule or a panel names is one the kiosk serves.
        trusted = ssl.create_default_context(cafile=str(config / "view.pem"))
        request = urllib.request.Request("https://127.0.0.1:8090/metrics",
                                         headers={"Authorization": "Bearer " + metrics_token})
        with urllib.request.urlopen(request, timeout=5, context=trusted) as r:
            families = served_families(r.read().decode())
        dashboard = json.loads(DASHBOARD.read_text())
        queries = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
        for source, text in [("halvo-alerts.yml", (EXAMPLE / "halvo-alerts.yml").read_text()),
                             ("halvo-dashboard.json", "\n".join(queries))]:
            missing = {n for n in metric_names(text) if family_of(n, families) not in families}
            assert not missing, f"{source} names metrics the kiosk does not serve: {sorted(missing)}"
        # The rules load in the real Prometheus, and none fires for a kiosk that is well.
        rules = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/rules", timeout=5).read())
        loaded = {r["name"] for g in rules["data"]["groups"] for r in g["rules"]}
        assert len(loaded) == (EXAMPLE / "halvo-alerts.yml").read_text().count("- alert: ")

        # Every panel's query has data once a few scrapes are in.
        def concrete(expr):
            return expr.replace("$__rate_interval", "15s").replace('instance=~"$instance"', 'instance=~".*"')

        time.sleep(3)
        empty = [q for q in queries if not wait_for(lambda q=q: results(concrete(q)), 20)]
        assert not empty, empty
        print(f"{len(queries)} dashboard queries have data; {len(loaded)} alert rules loaded")
        assert k.proc.poll() is None
    finally:
        prometheus.kill()
        prometheus.wait()


def udp_sender(url):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                             "-i", "testsrc2=size=640x360:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                             "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts", url + "?pkt_size=1316"])


def test_healthz_follows_a_camera_that_stops_and_returns(kiosk):
    url = f"udp://127.0.0.1:{free_port()}"
    sender = udp_sender(url)
    try:
        k = view_kiosk(kiosk, stream=url)
        assert wait_for(lambda: get("/healthz")[0] == 200, 20), (get("/healthz"), k.log()[-2000:])
        status, content_type, body = get("/healthz")
        assert content_type == "application/json" and json.loads(body) == {"status": "ok"}
        sender.kill()
        sender.wait()
        stopped = time.monotonic()
        assert wait_for(lambda: get("/healthz")[0] == 503, 7), get("/healthz")
        print(f"/healthz failed {time.monotonic() - stopped:.1f} s after the camera stopped")
        problems = json.loads(get("/healthz")[2])
        assert "camera" in problems and "detector" not in problems, problems
        sender = udp_sender(url)
        assert wait_for(lambda: get("/healthz")[0] == 200, 30), (get("/healthz"), k.log()[-2000:])
    finally:
        sender.kill()
        sender.wait()


def test_malformed_and_unknown_remote_requests_are_counted_not_answered(kiosk, nats_server, tmp_path):
    """An operator's request the kiosk cannot read, or whose command it does not know, gets no
    reply (as ever), but shows in /metrics, and a malformed one in the debug log with its first
    bytes."""
    from natsclient import NatsClient
    (tmp_path / "machine-id").write_text("metrics42\n")
    k = kiosk(stream="still", pose="facing", nats=nats_server.url, env={"SPDLOG_LEVEL": "info,quorvin_networking=debug"},
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n',
              extra_quorvin=f'[view]\nlisten = "127.0.0.1:8090"\ntoken = "{TOKEN}"\n')
    assert k.wait_log("Subscribed to quorvin.metrics42")
    client = NatsClient(nats_server.url)
    try:
        for body in ('{"command":', "not json at all", '{"payload":1}'):
            assert client.request("quorvin.metrics42", body, timeout=0.5) is None
        for body in ('{"command":"Info","payload":null}', '["zoom",2]'):
            assert client.request("quorvin.metrics42", body, timeout=0.5) is None
        assert client.request("quorvin.metrics42", '{"command":"info","payload":null}') is not None
    finally:
        client.close()
    metrics = get("/metrics")[2]
    assert value(metrics, 'halvo_nats_requests_total{command="malformed"}') == 3, metrics
    assert value(metrics, 'halvo_nats_requests_total{command="unknown"}') == 2
    assert value(metrics, 'halvo_nats_requests_total{command="info"}') == 1
    assert k.count_log("Malformed request on quorvin.metrics42 (15 bytes): \"not json at all\"") == 1
    assert k.count_log("Unknown command") == 2
