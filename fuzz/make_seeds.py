#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from valid examples of each
input, plus one deeply nested seed per target: a random fuzzer with small inputs never
nests deep enough to find a stack overflow on its own. Run it again after changing an
input format; the files are committed."""
import json
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "detector"))
import scripted_detector as sd  # noqa: E402

DEEP = 10_000  # deeper than the 8,000 levels that overflow a sanitizer build's stack


def frame(body):
    data = body.encode() if isinstance(body, str) else body
    return struct.pack("<I", len(data)) + data


def answer(points, top=279, left=560, width=800, height=800):
    payload = sd.landmark_list(points)
    return struct.pack("<7I", 1, 0, top, left, width, height, len(payload)) + payload


SEEDS = {
    "fuzz_command": {
        "journey": b"".join(frame(json.dumps({"command": c})) for c in ("activation", "photo", "confirmation")),
        "event": frame(json.dumps({"command": "event", "name": "rating", "meta": json.dumps({"stars": 5})})),
        "event_list_meta": frame('{"command":"event","name":"tap","meta":"[1,{\\"a\\":null}]","extra":1}'),
        "empty_frame": b"\0\0\0\0" + frame('{"command":"activation"}'),
        "not_a_command": frame('"abc"') + frame('{"x":1}') + frame("{not json"),
        "too_long": struct.pack("<I", (1 << 20) + 1) + b"{",
        "deep_meta": frame(json.dumps({"command": "event", "name": "n", "meta": "[" * DEEP + "]" * DEEP})),
        "deep_command": frame('{"command":"photo","x":' + "[" * DEEP + "]" * DEEP + "}"),
    },
    "fuzz_detector_answer": {
        "nobody": struct.pack("<I", 0),
        "facing": answer(sd.FACING),
        "left_up": answer(sd.POSES["left_up"]),
        "both_then_nobody": answer(sd.POSES["both_up"]) + struct.pack("<I", 0) + answer(sd.POSES["away"]),
        "body25": answer(sd.POSES["body25"]),
        "twenty": answer(sd.POSES["twenty"]),
        "nan": answer(sd.POSES["nan"]),
        "garbage": struct.pack("<7I", 1, 0, 279, 560, 800, 800, 6) + b"\x0a\xff\xff\xff\xff\x0f",
        "short_header": struct.pack("<III", 1, 0, 279),
        "huge_length": struct.pack("<7I", 1, 0, 0, 0, 1, 1, 0xFFFFFFFF),
        "zero_region": answer(sd.FACING, 0, 0, 0, 0),
        "bare_payload": sd.landmark_list(sd.FACING),
    },
    "fuzz_web_answer": {
        "ok": b'{"id":5,"url":"http://127.0.0.1:8000/photos/5.jpg"}',
        "extra_keys": b'{"url":"u","id":18446744073709551615,"other":[1,2,{"a":null}]}',
        "negative": b'{"id":-1,"url":"u"}',
        "duplicate": b'{"id":1,"id":2,"url":"u"}',
        "no_url": b'{"id":1}',
        "trailing": b'{"id":1,"url":"u"} x',
        "deep_id": b'{"id":' + b"[" * DEEP + b"]" * DEEP + b',"url":"u"}',
    },
    "fuzz_nats_request": {
        "info": b'{"command":"info","payload":null}',
        "config": b'{"command":"config","payload":null}',
        "set_config": b'{"command":"set_config","payload":{"video_left":500,"flag":true,"name":"x","ratio":0.25}}',
        "set_config_bad": b'{"command":"set_config","payload":[1,2]}',
        "debug": b'{"command":"debug","payload":{"detections":true,"screen":false}}',
        "debug_array": b'["debug",[false,true]]',
        "image": b'{"command":"image","payload":null}',
        "app": b'{"command":"app","payload":{"a":[1,2,3]}}',
        "resolution": b'["resolution",null]',
        "restart": b'{"command":"restart","payload":null}',
        "erase_uuid": b'{"command":"erase","payload":{"uuid":"0b5e7c1a-3f7d-4c2e-9a51-6d2f1e8b9c40"}}',
        "erase_before": b'{"command":"erase","payload":{"before":"2026-12-18T17:00:00+01:00"}}',
        "erase_far_future": b'{"command":"erase","payload":{"before":"3026-12-18T17:00:00+01:00"}}',
        "erase_both": b'{"command":"erase","payload":{"uuid":"x","before":"2026-12-18T17:00:00.5Z"}}',
        "unknown": b'{"command":"Info","payload":null}',
        "deep_payload": b'{"command":"info","payload":' + b"[" * DEEP + b"]" * DEEP + b"}",
    },
    "fuzz_dyn_config": {
        "all": b'{"u32":640,"size":700,"i16":-5,"float":1.5,"double":2,"bool":false,"text":"kiosk","unknown":1}',
        "out_of_range": b'{"u32":5000000000,"i16":40000,"float":1e300,"size":-1}',
        "wrong_kinds": b'{"u32":"5","bool":0,"text":5,"float":null}',
        "crop": b'{"video_left":500,"video_width":704,"video_height":600}',
        "crop_refused": b'{"video_left":1000,"video_width":704,"video_height":2000}',
        "deep": b'{"u32":' + b"[" * DEEP + b"]" * DEEP + b"}",
    },
    "fuzz_outbox_record": {
        "photo": b'{"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216",'
        b'"access_code":null,"extra":{}}',
        "photo_email": b'{"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216",'
        b'"access_code":"code","extra":{"frame":2},"email":{"to":"v@k","template_id":"t"}}',
        "retake_key": b'{"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216",'
        b'"access_code":null,"extra":{},"idempotency_key":"7e1d2c3b-aa55-4e6f-8a9b-0c1d2e3f4a5b"}',
        "header_in_key": b'{"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216",'
        b'"idempotency_key":"x\r\nHost: elsewhere"}',
        "event": b'{"version":1,"kind":"event","name":"rating","meta":{"stars":5}}',
        "event_key": b'{"version":1,"kind":"event","name":"start","meta":{},'
        b'"idempotency_key":"7e1d2c3b-aa55-4e6f-8a9b-0c1d2e3f4a5b"}',
        "made_handed": b'{"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216",'
        b'"made_ns":1797616800000000000,"handed":true}',
        "made_huge": b'{"version":1,"kind":"photo","uuid":"0b7c3a8e-4f61-4c2a-9d3e-5a1f2b3c4d5e","date":"20261216",'
        b'"made_ns":18446744073709551615}',
        "bad_path": b'{"version":1,"kind":"photo","uuid":"../../etc/passwd","date":"../x","access_code":null}',
        "upper_uuid": b'{"version":1,"kind":"photo","uuid":"0B7C3A8E-4F61-4C2A-9D3E-5A1F2B3C4D5E","date":"20261216"}',
        "old_version": b'{"version":0,"kind":"event","name":"n","meta":null}',
        "deep_meta": b'{"version":1,"kind":"event","name":"n","meta":' + b"[" * DEEP + b"]" * DEEP + b"}",
    },
    # The first byte picks the view: odd, the one that asks for the token "s3cret".
    "fuzz_view_request": {
        "page": b"\x00GET / HTTP/1.1\r\nHost: kiosk\r\n\r\n",
        "page_token_query": b"\x01GET /?token=s3cret HTTP/1.1\r\nHost: kiosk\r\n\r\n",
        "video_bearer": b"\x01GET /video.mjpg?t=1 HTTP/1.1\r\nHost: kiosk\r\nAuthorization: Bearer s3cret\r\n\r\n",
        "events_wrong": b"\x01GET /events?token=s3cre%74x HTTP/1.1\r\nHost: k\r\nAuthorization: Basic czNjcmV0\r\n\r\n",
        "photo": b"\x00GET /photo.jpg?n=3 HTTP/1.1\r\nHost: k\r\nRange: bytes=0-10,20-\r\n\r\n",
        "post_chunked": b"\x00POST /events HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n",
        "long_header": b"\x00GET / HTTP/1.1\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n",
        "pipelined": b"\x00GET / HTTP/1.1\r\n\r\nGET /events HTTP/1.1\r\n\r\n",
        "metrics_key": b"\x02GET /metrics HTTP/1.1\r\nHost: k\r\nAuthorization: Bearer m3trics\r\n\r\n",
        "metrics_key_page": b"\x02GET /photo.jpg HTTP/1.1\r\nHost: k\r\nAuthorization: bearer m3trics\r\n\r\n",
        "token_to_cookie": b"\x02GET //evil.example/x?a=1&token=s3cret&token&b=%26 HTTP/1.1\r\nHost: k\r\n\r\n",
        "cookie": b"\x02GET /events HTTP/1.1\r\nHost: k\r\nCookie: a=b; halvo_view=00ff; halvo_view=\r\n\r\n",
        "token_spelled": b"\x01GET /caf\xe9\\x?%74%6Fken=s3cret&q=%zz%4&\t=1 HTTP/1.1\r\nHost: k\r\n\r\n",
        "setup": b"\x00GET /setup HTTP/1.1\r\nHost: k\r\n\r\nGET /setup/form-token HTTP/1.1\r\nHost: k\r\n\r\n",
        "setup_region": b"\x00POST /setup/region HTTP/1.1\r\nHost: k\r\nOrigin: http://k\r\n"
        b"X-Halvo-Form-Token: 00\r\nContent-Type: application/json\r\nContent-Length: 57\r\n\r\n"
        b'{"video_left": 1, "video_width": 64, "video_height": 64}',
        "camera": b"\x01GET /camera.mjpg HTTP/1.1\r\nHost: k\r\nAuthorization: Bearer s3cret\r\n\r\n",
    },
    "fuzz_button_events": {
        "press_release": b"\x17" + struct.pack("@llHHi", 1, 2, 1, 115, 1) + struct.pack("@llHHi", 1, 2, 0, 0, 0)
        + struct.pack("@llHHi", 1, 3, 1, 115, 0),
        "other_keys": b"\x05" + struct.pack("@llHHi", 0, 0, 1, 28, 1) + struct.pack("@llHHi", 0, 0, 2, 115, 1),
    },
    "fuzz_config_toml": {
        "halvo": (HERE.parent / "config" / "example" / "halvo.toml").read_bytes(),
        "quorvin": (HERE.parent / "config" / "example" / "quorvin.toml").read_bytes(),
        "demo": (HERE.parent / "config" / "demo" / "halvo.toml").read_bytes()
        + (HERE.parent / "config" / "demo" / "quorvin.toml").read_bytes(),
        "types": b'instance = 4294967296\nweb_api_url = "ftp://x"\nmin_shoulder_distance = 1e400\n'
        b'debug_mode = "yes"\n[nats]\nserver = 5\n',
        "inline": b'stream = """multi\nline"""\nunity_exec = \'/bin/true\'\npython = "p"\nscript = "s"\n'
        b'nats = { server = "nats://h:1", token = "t" }\nx = [[1, 2], [3]]\n',
        "deep_key": b"k" + b".k" * DEEP + b" = 1\n",
        "deep_header": b"[" + b"k." * DEEP + b"k]\n",
        "deep_array": b"a = " + b"[" * 300 + b"]" * 300 + b"\n",
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
    print("seeds written to", HERE / "corpus")


if __name__ == "__main__":
    main()
