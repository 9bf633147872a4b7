"""Outside bytes that used to take the kiosk down or make it grow: each case runs against
the real kiosk and checks that it is still serving afterwards."""
import json
import struct
import subprocess
import time

from kiosk import SANITIZED, Service, wait_for
from natsclient import NatsClient

ACT_DOWN = b'{"message":"activation","hands_up":false}'


def deep(levels):
    return "[" * levels + "]" * levels


def still_serving(k, commands, messages):
    """The process runs and the front-end links still work end to end."""
    assert k.proc.poll() is None, k.log()[-3000:]
    commands.send_command({"command": "activation"})
    assert messages.frame(timeout=5) == ACT_DOWN


def test_deep_json_from_the_front_end_and_over_nats(kiosk, nats_server, webservice, tmp_path):
    (tmp_path / "machine-id").write_text("hardening0123456789abcdef\n")
    k = kiosk(stream="still", pose="facing", instance=7, web_api_url=webservice.url, nats=nats_server.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    commands, messages = k.link("commands"), k.link("messages")
    assert k.wait_log("Subscribed to quorvin.hardening0123456789abcdef")
    # A request whose payload nests 100,000 levels: refused while parsing, no reply.
    client = NatsClient(nats_server.url)
    subject = "quorvin.hardening0123456789abcdef"
    assert client.request(subject, '{"command":"info","payload":' + deep(100_000) + "}", timeout=1) is None
    assert json.loads(client.request(subject, '{"command":"info","payload":null}')) == \
        {"instance": 7, "machine_name": json.loads(client.request(subject, '["info",null]'))["machine_name"]}
    # meta nested 300,000 levels (about 600 KB, under the 1 MiB frame cap): tracked as {}.
    commands.send_command({"command": "event", "name": "deep", "meta": deep(300_000)})
    still_serving(k, commands, messages)
    tracked = lambda: [json.loads(r["raw"]) for r in webservice.requests("/api/games/tracking/")
                       if '"event":"deep"' in r["raw"]]
    assert wait_for(tracked, 10)
    assert tracked()[0]["meta"] == {}
    # The whole command is not written into the log: 1 KiB of it and its size.
    line = next(l for l in k.log().splitlines() if "Command recv: Event" in l)
    assert len(line) < 1300 and "bytes in all]" in line


def service(tmp_path, name, *options):
    (tmp_path / name).mkdir()
    return Service(tmp_path / name, *options)


def test_web_service_answers_that_are_deep_or_huge(kiosk, tmp_path):
    deep_service = service(tmp_path, "deep", "--deep-id", "100000")
    huge = service(tmp_path, "huge", "--huge-answer", "512")
    try:
        for answering, why in ((deep_service, "JSON nested deeper than 64 levels"),
                             (huge, "the answer is longer than the limit of 1048576 bytes")):
            k = kiosk(stream="still", pose="facing", instance=7, web_api_url=answering.url)
            commands, messages = k.link("commands"), k.link("messages")
            assert k.wait_for_landmarks()
            before = k.rss_kib()
            commands.send_command({"command": "activation"})
            assert messages.frame() == ACT_DOWN
            commands.send_command({"command": "photo"})
            commands.send_command({"command": "confirmation"})
            assert k.wait_log("Error sending photo", 30), k.log()[-2000:]
            assert why in k.log()
            if not SANITIZED:
                assert k.rss_kib() - before < 64 * 1024  # the 512 MiB answer was not kept
            still_serving(k, commands, messages)
            k.stop()
    finally:
        deep_service.stop()
        huge.stop()


def test_confirmations_share_one_picture_while_uploads_wait(kiosk, tmp_path):
    silent = service(tmp_path, "silent", "--silent-uploads")
    try:
        k = kiosk(stream="video", pose="facing", instance=7, web_api_url=silent.url)
        commands, messages = k.link("commands"), k.link("messages")
        assert k.wait_for_landmarks()
        commands.send_command({"command": "activation"})
        assert messages.frame() == ACT_DOWN
        commands.send_command({"command": "photo"})
        commands.send_command({"command": "confirmation"})
        time.sleep(2)
        before = k.rss_kib()
        for _ in range(300):
            commands.send_command({"command": "confirmation"})
        still_serving(k, commands, messages)
        time.sleep(2)
        # A copy per confirmation was 2.56 MB each (about 770 MB); now the records share the
        # kept picture. The allocator may still hold a freed 8 MB picture of the live video.
        if not SANITIZED:
            assert k.rss_kib() - before < 16 * 1024, (before, k.rss_kib())
    finally:
        silent.stop()


def test_empty_machine_id_is_an_error_and_discovery_says_so(kiosk, nats_server, tmp_path):
    (tmp_path / "machine-id").write_text("\n")
    k = kiosk(stream="still", nats=nats_server.url, extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    assert k.wait_log("Remote requests are off: ", 15)
    assert "is empty" in k.log()
    client = NatsClient(nats_server.url)
    found = wait_for(lambda: client.discover(), 10)
    assert found and found[0]["machine_id"] is None and "is empty" in found[0]["error"]
    assert k.proc.poll() is None


def test_web_service_address_of_another_scheme_stops_start_up(kiosk):
    k = kiosk(stream="still", instance=7, web_api_url="file:///etc/passwd")
    assert k.proc.wait(timeout=15) == 1
    assert "invalid value for key `web_api_url`" in k.log()
