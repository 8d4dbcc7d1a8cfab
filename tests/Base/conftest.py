import pytest

from root_fake_server import FakeServer, Script, Values


@pytest.fixture
def fake_servers():
    """Starts fake instrument servers (FakeServer on 127.0.0.1) with the reply policy given, and checks,
    when the test ends, that each stopped without an error."""
    made = []

    def start(policy, limit):
        srv = FakeServer(policy, limit=limit)
        made.append(srv)
        return srv

    yield start
    for srv in made:
        srv.close()
        assert not srv.errors


@pytest.fixture
def value_server(fake_servers):
    """Starts fake instrument servers that answer every set with "SUCCESS" and every get from a table of
    values, until the test ends."""
    return lambda values=None, limit=60.0: fake_servers(Values(values), limit)


@pytest.fixture
def scripted_server(fake_servers):
    """Starts fake instrument servers that answer the requests in order with the replies given."""
    return lambda *replies, limit=10.0: fake_servers(Script(replies), limit)
