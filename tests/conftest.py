"""The harness of the API and browser tests. Run them with scripts/test.

Each test gets a database of its own (a clone of a migrated template) and the real server on a free port. Afterwards
the server must leave on SIGTERM with status 0 and no sanitiser report. A failed test shows the server's log.

    @pytest.mark.settings(OFFLINE_SECONDS=5)
    def test_only_administrators_create_agents(admin, alice, db):
        body = {"username": "robot", "display_name": "Robot", "kind": "agent"}
        alice.post("/v1/members", body).refused(403, "forbidden")
        robot = admin.post("/v1/members", body).created()["user"]
        assert db.value("SELECT manager_id FROM users WHERE id = %s", robot["id"]) == admin.id

Fixtures
    db                  SQL: execute, all, one, value, column, insert, update, document, amend;
                        lock, behind_lock, failing, outage
    server              the running server: url, restart(**settings), logs(msg), raw(), client(token)
    launch              launch(**settings) starts a further server on the same database
    anonymous           a client without credentials
    org, other_org      organisations "acme" and "globex": person(name, ...), agent(name, ...), conversation(...)
    admin, alice, bob   people of `org`, logged in
    agent               an agent of `org` with a registered instance
    outsider            the administrator of `other_org`
    credential_host     the paired credential host of `agent`; see support/credential_host.py
    host_session        its authorization session with `alice` as the owner
    stalled_expiry      keeps the sweeper from ending authorizations, to show that handlers mind deadlines themselves

Members are seeded by SQL, so they cost no password hashing and no login attempts. A member is a client:
    get, post, put, patch, delete   (path, JSON body, and httpx's params=, headers=, content=, files=) give a Reply
    reply.ok(), .created(), .expect(status)   check the status and give the JSON body
    reply.refused(status, code, message=None) checks the error envelope
    events(type), new_events(type), socket()  its event stream, polled or on a WebSocket
    with_headers(...), on(server)             the same member with other headers, or talking to another process

`from support import ...` has eventually, concurrently, background, from_now, new_id, sha256 and more.
Move deadlines by SQL (`db.update("sessions", id, expires_at=from_now(seconds=-1))`) instead of sleeping.
"""

import os

import pytest

pytest.register_assert_rewrite("support")

from support import CredentialHost, Database, Organisation, Server  # noqa: E402 (after the line that instruments it)


def pytest_configure():
    if not {"TEST_DATABASE_URL", "TEST_BUILD_DIR"} <= os.environ.keys():
        raise pytest.UsageError("run the tests through scripts/test, which builds the server and starts PostgreSQL")


@pytest.fixture(scope="session")
def template(tmp_path_factory):
    """The name of a database that the server has migrated."""
    with Database() as database:
        with Server(database, tmp_path_factory.mktemp("template")) as migrator:
            migrator.start()
        database.disconnect()
        yield database.name


@pytest.fixture
def db(template):
    with Database(template) as database:
        yield database


@pytest.fixture
def launch(request, db, tmp_path):
    """Starts servers with the test's `settings` markers and the given settings; None unsets a variable.

    With wait=False the server is returned at once, for tests of starts that fail or block.
    """
    marked = {}
    for marker in reversed(list(request.node.iter_markers("settings"))):
        marked |= marker.kwargs

    def start(wait=True, **settings):
        process = Server(db, tmp_path, **marked | settings)
        request.addfinalizer(process.close)
        return process.start(wait)

    return start


@pytest.fixture
def server(launch):
    return launch()


@pytest.fixture
def anonymous(server):
    return server.client()


@pytest.fixture
def org(server):
    return Organisation(server, "acme")


@pytest.fixture
def other_org(server):
    return Organisation(server, "globex")


@pytest.fixture
def admin(org):
    return org.person("admin", role="admin")


@pytest.fixture
def alice(org):
    return org.person("alice")


@pytest.fixture
def bob(org):
    return org.person("bob")


@pytest.fixture
def agent(org):
    return org.agent("agent")


@pytest.fixture
def outsider(other_org):
    return other_org.person("outsider", role="admin")


@pytest.fixture
def credential_host(agent, admin):
    return CredentialHost(agent).pair(admin)


@pytest.fixture
def host_session(credential_host, alice):
    return credential_host.open_session(alice)


@pytest.fixture
def stalled_expiry(server, db):
    """An expiry writes an audit row without an actor, so forbidding those rolls every expiry back."""
    db.execute("ALTER TABLE authorization_audit ALTER COLUMN actor_id SET NOT NULL")
