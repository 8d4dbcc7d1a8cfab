import pytest

from root_fake_server import FakeServer
from run_rep_server import RepServer


@pytest.fixture
def value_server():
    """Starts fake instrument servers (RepServer on 127.0.0.1) that answer every set with "SUCCESS" and
    every get from a table of values, and checks, when the test ends, that each stopped and served every
    request without an error."""
    made = []

    def start(values=None, **kw):
        srv = RepServer(values, **kw)
        made.append(srv)
        return srv

    yield start
    for srv in made:
        srv.close()
        assert not srv.errors


@pytest.fixture
def scripted_server():
    """Starts fake instrument servers (FakeServer on 127.0.0.1) that answer the requests in order with the
    replies given, and checks, when the test ends, that each stopped without an error."""
    made = []

    def start(*replies, limit=10.0):
        srv = FakeServer(replies, limit=limit)
        made.append(srv)
        return srv

    yield start
    for srv in made:
        srv.close()
        assert not srv.errors
