import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from kiosk import Kiosk, NatsServer, Service  # noqa: E402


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
