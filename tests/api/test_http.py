"""The HTTP front: routing, headers, request bodies, cross-origin rules and the health check."""

import json
import select
import socket
import socketserver
import threading
import time

import pytest
from psycopg.conninfo import conninfo_to_dict, make_conninfo

from support import background, eventually, new_token
from support.chat import send
from support.client import RawConnection

MALFORMED = "请求格式不正确"
TRAILING = "只允许一个 JSON 对象"
ORIGIN = "https://app.example"


def test_routing(anonymous, alice):
    for client, method, path, status in [
        (anonymous, "GET", "/healthz?ignored=1", 200),
        (anonymous, "GET", "/health%7A", 200),
        (anonymous, "POST", "/healthz", 405),
        (anonymous, "GET", "/nowhere", 404),
        (anonymous, "GET", "/v1/nowhere", 401),
        (anonymous, "GET", "/v1/auth/login", 401),
        (anonymous, "OPTIONS", "/v1/me", 401),
        (alice, "GET", "/v1/nowhere", 404),
        (alice, "GET", "/v1/me/", 404),
        (alice, "HEAD", "/v1/me", 200),
        (alice, "GET", "/v1/presence", 405),
    ]:
        reply = client.request(method, path)
        assert reply.status == status, (method, path)
        assert reply.headers["X-Content-Type-Options"] == "nosniff"
        assert reply.headers["Referrer-Policy"] == "no-referrer"
    assert anonymous.post("/healthz").headers["Allow"] == "GET, HEAD"


def test_the_form_of_json_answers(org):
    reply = org.person("eve", display_name='<艾&芙>\u2028"\n').get("/v1/me")
    assert reply.headers["Content-Type"] == "application/json; charset=utf-8"
    assert reply.headers["Cache-Control"] == "no-store"
    assert r'"display_name":"\u003c艾\u0026芙\u003e\u2028\"\n"' in reply.text


def test_answers_list_their_members_in_the_documented_order(org, admin, alice, agent, anonymous):
    org.person("dora", password="a long password")
    login = {"org_slug": org.slug, "username": "dora", "password": "a long password", "device_id": "desk"}
    invitation = admin.post("/v1/agent-invitations", {"display_name": "New"}).created()
    enrolment = {"invite_token": invitation["invite_token"], "enrollment_id": new_token()}
    enrolment |= {"device_id": "d", "machine_name": "m", "instance_id": "i"}
    registration = {"device_id": agent.device_id, "instance_id": agent.instance_id, "machine_name": "m"}
    conversation = org.conversation(alice, agent)
    for reply, keys in [
        (anonymous.post("/v1/auth/login", login), "token user org"),
        (alice.get("/v1/me"), "user org"),
        (
            anonymous.post("/v1/agent-enrollments", enrolment),
            "agent_token user org server_url device_id instance_id conversation_id",
        ),
        (agent.post("/v1/agent-sessions", registration), "user device_id"),
        (admin.post("/v1/members", {"username": "r", "display_name": "R", "kind": "agent"}), "user agent_token"),
        (alice.get("/v1/employee-guidelines"), "policy_id version sha256 content content_url scope"),
        (alice.patch("/v1/devices/push", {"messages_enabled": False}), "ok messages_enabled"),
        (alice.get(f"/v1/conversations/{conversation}/attachment-capabilities"), "items basis"),
    ]:
        assert list(reply.json())[: len(keys.split())] == keys.split(), reply


def test_pipelined_requests_share_a_connection_and_head_has_no_body(server):
    connection = server.raw().send_head("HEAD", "/healthz").send_head("GET", "/healthz", {"Connection": "close"})
    assert connection.reply(body=False).status == 200
    assert connection.reply().content == b'{"api_version":"v1","ok":true}\n'
    assert connection.rest() == b""


def test_an_answer_that_the_socket_cannot_take_at_once_arrives_whole(server, org, alice, bob):
    conversation = org.conversation(alice, bob)
    texts = [f"{number:02}" + "x" * 55_000 for number in range(90)]  # more than the kernel buffers for a socket
    for text in texts:
        send(alice, conversation, text).created()
    host, port = server.address.rsplit(":", 1)
    with socket.socket() as client:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting, to keep the window small
        client.connect((host, int(port)))
        page = f"/v1/conversations/{conversation}/messages?limit=90"
        connection = RawConnection(client).send_head("GET", page, alice.headers)
        connection.send_head("GET", page, alice.headers | {"Connection": "close"})
        time.sleep(0.3)  # the worker finds the socket full, and the network thread sends the rest
        for _ in range(2):
            assert [item["body"]["text"] for item in connection.reply().ok()["items"]] == texts
        assert connection.rest() == b""


def test_bad_requests_get_an_answer(server):
    server.raw().send_head("GET", "/healthz", {"X-Padding": "x" * 32_000}).reply().ok()
    server.raw().send_head("GET", "/healthz", {"X-Padding": "x" * 40_000}).reply().expect(431)
    server.raw().send("nonsense\r\n\r\n").reply().expect(400)
    server.raw().send_head("GET", "/%zz").reply().expect(400)
    server.raw().send_head("POST", "/v1/auth/login", {"Content-Length": "-1"}).reply().expect(400)


def test_bodies_are_decoded_strictly(alice, agent):
    for body, message in [
        ("", MALFORMED),
        ('{"cursor":0', MALFORMED),
        ("[]", MALFORMED),
        ('{"cursor":0,"extra":1}', MALFORMED),
        ('{"cursor":"0"}', MALFORMED),
        ('{"cursor":0.5}', MALFORMED),
        ('{"cursor":9223372036854775808}', MALFORMED),
        ('{"cursor":' + "[" * 200_000, MALFORMED),
        ('{"extra":1} {}', MALFORMED),
        ("{}{}", TRAILING),
        ('{"cursor":0} x', TRAILING),
    ]:
        alice.post("/v1/events/ack", content=body).refused(400, "invalid_json", message)
    for body in ["null", ' {"cursor":0} \n', '{"cursor":null}', '{"cursor":9,"cursor":0}']:
        assert alice.post("/v1/events/ack", content=body).ok() == {"cursor": 0}
    agent.post("/v1/agent-sessions", {"capabilities": {"extra": True}}).refused(400, "invalid_json", MALFORMED)


def test_a_body_over_one_mebibyte_is_refused_without_a_reset(server, alice):
    def padded(size):
        return b"{" + b" " * (size - 2) + b"}"

    alice.post("/v1/events/ack", content=padded(2**20)).ok()
    alice.post("/v1/events/ack", content=padded(2**20 + 1)).refused(400, "invalid_json", MALFORMED)
    alice.post("/v1/events/ack", content=iter([padded(2**21)])).refused(400, "invalid_json", MALFORMED)

    connection = server.raw().send_head("POST", "/v1/events/ack", alice.headers | {"Content-Length": 2**21})
    connection.send(padded(2**21)).reply().refused(400, "invalid_json", MALFORMED)
    assert connection.rest() == b""


def test_chunked_bodies_and_continue(server, alice):
    alice.post("/v1/events/ack", content=iter([b'{"cur', b'sor":0}'])).ok()

    expecting = {"Expect": "100-continue", "Content-Length": 2}
    connection = server.raw().send_head("POST", "/v1/events/ack", alice.headers | expecting)
    connection.reply().expect(100)
    connection.send("{}").reply().ok()

    too_large = alice.headers | expecting | {"Content-Length": 2**21}
    server.raw().send_head("POST", "/v1/events/ack", too_large).reply().refused(400, "invalid_json")


def test_an_unread_body_is_never_taken_for_a_request(server):
    smuggled = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
    connection = server.raw().send_head("POST", "/v1/presence", {"Content-Length": len(smuggled)}).send(smuggled)
    connection.send_head("GET", "/healthz", {"Connection": "close"})
    connection.reply().refused(401, "unauthorized")
    assert b"404 Not Found" not in connection.rest()


def test_stalled_clients_hold_up_nobody(server, alice):
    body = json.dumps({"cursor": 0})
    head = alice.headers | {"Content-Length": len(body)}
    stalled = [server.raw().send_head("POST", "/v1/events/ack", head).send(body[:3]) for _ in range(400)]
    alice.get("/v1/me").ok()
    stalled[0].send(body[3:]).reply().ok()


@pytest.mark.settings(ALLOWED_ORIGINS=f"{ORIGIN}, https://spaced.example")
def test_cross_origin_access_needs_an_exact_match(anonymous):
    def cors(reply):
        return {name: value for name, value in reply.headers.items() if name.startswith(("access-control", "vary"))}

    granted = {
        "access-control-allow-origin": ORIGIN,
        "access-control-allow-headers": "Authorization,Content-Type,X-Device-ID,X-Instance-ID",
        "access-control-allow-methods": "GET,POST,PUT,PATCH,DELETE,OPTIONS",
        "vary": "Origin",
    }
    preflight = anonymous.request("OPTIONS", "/v1/nowhere", headers={"Origin": ORIGIN})
    assert (preflight.status, cors(preflight), preflight.headers["Referrer-Policy"]) == (204, granted, "no-referrer")
    assert cors(anonymous.get("/v1/me", headers={"Origin": ORIGIN})) == granted

    for origin in [ORIGIN + "/", ORIGIN.upper(), "https://spaced.example"]:
        stranger = anonymous.with_headers({"Origin": origin})
        stranger.request("OPTIONS", "/healthz").refused(403, "origin_denied", "来源未授权")
        reply = stranger.get("/healthz")
        assert (reply.status, cors(reply)) == (200, {})


def test_the_server_outlives_a_database_outage(db, anonymous, alice):
    alice.get("/v1/me").ok()
    with db.outage():
        anonymous.get("/healthz").refused(503, "database_unavailable", "数据库不可用")
        alice.get("/v1/me").refused(503, "database_unavailable")
    alice.get("/v1/me").ok()


class Relay(socketserver.ThreadingTCPServer):
    """Carries connections to the database while `flowing` is set, and leaves them hanging otherwise."""

    daemon_threads = True

    def __init__(self, db):
        super().__init__(("127.0.0.1", 0), None)
        self.target = "{host}/.s.PGSQL.{port}".format(**conninfo_to_dict(db.url))
        self.url = make_conninfo(db.url, host="127.0.0.1", port=self.server_address[1])
        self.flowing = threading.Event()
        self.flowing.set()

    def finish_request(self, client, _address):
        with socket.socket(socket.AF_UNIX) as database:
            database.connect(self.target)
            peer = {client: database, database: client}
            while data := (source := select.select(list(peer), [], [])[0][0]).recv(65536):
                self.flowing.wait()
                peer[source].sendall(data)


@pytest.fixture
def relay(db):
    with Relay(db) as relay:
        background(relay.serve_forever)
        yield relay
        relay.flowing.set()
        relay.shutdown()


def test_the_health_check_gives_up_on_a_hanging_database(relay, launch):
    client = launch(DATABASE_URL=relay.url).client()
    client.get("/healthz").ok()

    relay.flowing.clear()
    for _ in range(2):  # On a pooled connection, then on a new one.
        started = time.monotonic()
        client.get("/healthz").refused(503, "database_unavailable")
        assert time.monotonic() - started < 4

    relay.flowing.set()
    eventually(lambda: client.get("/healthz").status == 200)
