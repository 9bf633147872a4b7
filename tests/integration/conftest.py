import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from kiosk import Kiosk, NatsServer, Service  # noqa: E402


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """In a sanitizer build (scripts/test.sh sets HALVO_SANITIZER_REPORTS), a report that a
    test's processes wrote fails that test, with the report."""
    folder = os.environ.get("HALVO_SANITIZER_REPORTS")
    before = set(os.listdir(folder)) if folder and os.path.isdir(folder) else set()
    yield
    if folder and os.path.isdir(folder):
        new = sorted(set(os.listdir(folder)) - before)
        if new:
            texts = [(Path(folder) / n).read_text(errors="replace")[-6000:] for n in new]
            pytest.fail("sanitizer report:\n" + "\n".join(texts))


@pytest.fixture
def kiosk(tmp_path):
    started = []

    def start(**kw):
        k = Kiosk(tmp_path, **kw)
        started.append(k)
        return k

    yield start
    for k in started:
        k.stop()


@pytest.fixture
def webservice(tmp_path):
    s = Service(tmp_path)
    yield s
    s.stop()


@pytest.fixture
def nats_server():
    s = NatsServer()
    yield s
    s.stop()
