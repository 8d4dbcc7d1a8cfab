import pytest

from run_rep_server import RepServer


@pytest.fixture
def server():
    """Starts fake instrument servers (RepServer on 127.0.0.1) and checks, when the test ends, that each
    stopped and served every request without an error."""
    made = []

    def start(values=None, **kw):
        srv = RepServer(values, **kw)
        made.append(srv)
        return srv

    yield start
    for srv in made:
        srv.close()
        assert not srv.errors
