"""Password login, its limiter, sessions and logout."""

import json
from collections import Counter

import pytest

from support import bcrypt, concurrently, from_now, parse_time, sha256

PASSWORD = "correct horse battery"
LOGIN = {"org_slug": "acme", "username": "carol", "password": PASSWORD, "device_id": "phone"}
WRONG = (401, "invalid_credentials", "组织或账号密码不正确")
INVALID = (400, "invalid_input", "请输入有效的账号和设备信息")
UNAUTHORIZED = (401, "unauthorized", "请重新登录或检查 Agent 凭证")


@pytest.fixture
def carol(org):
    return org.person("carol", password=PASSWORD)


@pytest.fixture
def log_in(anonymous):
    return lambda **changes: anonymous.post("/v1/auth/login", LOGIN | changes)


def test_login_opens_a_session_of_thirty_days(server, db, org, carol, log_in):
    answer = log_in().ok()

    assert answer["org"] == {"id": org.id, "slug": "acme", "name": "Acme"}
    assert list(answer["user"].items()) == [
        ("id", carol.id),
        ("org_id", org.id),
        ("username", "carol"),
        ("display_name", "Carol"),
        ("kind", "human"),
        ("role", "member"),
        ("avatar_id", ""),
        ("realtime_audio", True),
        ("video_input", True),
        ("video_output", True),
        ("online", True),
        ("tool_connected", True),
        ("auto_reply_ready", False),
        ("home_org_id", org.id),
        ("home_org_name", "Acme"),
        ("source_agent_id", ""),
        ("manager_id", ""),
        ("department_id", ""),
    ]
    session = db.one("SELECT * FROM sessions WHERE device_id = 'phone'")
    assert session["token_hash"] == sha256(answer["token"])
    assert from_now(days=30, minutes=-1) < session["expires_at"] < from_now(days=30)

    me = server.client(answer["token"]).get("/v1/me").ok()
    assert parse_time(me["user"].pop("last_seen")) == db.value("SELECT last_seen FROM users")
    assert me == {"user": answer["user"], "org": answer["org"]}


def test_one_session_per_device(server, db, carol, log_in):
    tokens = concurrently(lambda _: log_in().ok()["token"], range(4))
    assert sorted(server.client(token).get("/v1/me").status for token in tokens) == [200, 401, 401, 401]
    assert sorted(db.column("SELECT device_id FROM sessions")) == ["desk", "phone"]


def test_refused_logins_leave_no_trace(db, org, other_org, carol, log_in):
    org.person("seat")
    org.person("gone", password=PASSWORD, deleted_at=from_now())
    org.agent("robot", password_hash=bcrypt(PASSWORD))
    for changes, refusal in [
        ({"password": "short"}, WRONG),
        ({"password": PASSWORD + "\0x"}, WRONG),
        ({"password": "x" * 72}, WRONG),
        ({"org_slug": "globex"}, WRONG),
        ({"org_slug": "acme\0x"}, WRONG),
        ({"username": "Carol"}, WRONG),
        ({"username": "seat", "password": ""}, WRONG),
        ({"username": "gone"}, WRONG),
        ({"username": "robot"}, WRONG),
        ({"password": "x" * 73}, INVALID),
        ({"username": "carol\0"}, INVALID),
        ({"username": "名" * 34}, INVALID),
        ({"device_id": "\u3000\u00a0\u0085"}, INVALID),
        ({"device_id": "d" * 150 + " "}, INVALID),
    ]:
        log_in(**changes).refused(*refusal)
    assert db.all("SELECT * FROM devices WHERE device_id = 'phone'") == []


def test_a_password_counts_beyond_a_nul(admin, log_in):
    person = {"username": "carol", "display_name": "Carol", "kind": "human", "password": "front\0and the rest"}
    admin.post("/v1/members", person).created()
    log_in(password="front").refused(*WRONG)
    log_in(password="front\0and another").refused(*WRONG)
    log_in(password=person["password"]).ok()


def test_a_password_changed_during_the_login_wins(db, carol, log_in):
    reply = db.behind_lock(log_in, lambda: db.update("users", carol.id, password_hash=bcrypt("something else")))
    reply.refused(401, "invalid_credentials", "账号密码已变更，请重新登录")


def test_the_limiter_allows_twelve_attempts_per_account_valid_or_not(org, carol, log_in):
    assert Counter(concurrently(lambda _: log_in(device_id="").status, range(20))) == {400: 12, 429: 8}

    reply = log_in()
    reply.refused(429, "login_rate_limited", "登录尝试过于频繁，请稍后再试")
    assert reply.headers["Retry-After"] == "60"
    org.person("dave", password=PASSWORD)
    log_in(username="dave").ok()


def test_the_limiter_allows_120_attempts_per_peer_address(server, anonymous, carol, log_in):
    for attempt in range(120):
        proxied = {"X-Forwarded-For": f"127.0.1.{attempt}"}
        anonymous.post("/v1/auth/login", {"username": f"guess{attempt}"}, headers=proxied).refused(*INVALID)
    for _ in range(12):  # An exhausted address cannot lock others out of the account.
        log_in().refused(429, "login_rate_limited")

    body = json.dumps(LOGIN)
    elsewhere = server.raw(source="127.0.0.2")
    elsewhere.send_head("POST", "/v1/auth/login", {"Content-Length": len(body)}).send(body).reply().ok()


def test_where_a_token_may_stand(anonymous, alice):
    offer = {"Sec-WebSocket-Protocol": f"parlivox, bearer.{alice.token}"}
    anonymous.get("/v1/me", headers=offer).ok()
    anonymous.get("/v1/me", headers=offer | {"Authorization": "Basic eDp5"}).ok()
    for headers in [
        {"Authorization": f"bearer {alice.token}"},
        {"Authorization": f"Bearer  {alice.token}"},
        {"Authorization": f"Bearer {sha256(alice.token)}"},
        {"Authorization": "Bearer wrong"} | offer,
    ]:
        anonymous.get("/v1/me", headers=headers).refused(*UNAUTHORIZED)


def test_sessions_end(db, org, alice, bob, outsider):
    phone, tablet, seat = alice.on_device("phone"), alice.on_device("tablet"), org.seat(outsider)
    me = seat.get("/v1/me").ok()
    assert (me["org"]["id"], me["user"]["home_org_name"]) == (org.id, "Globex")

    assert phone.post("/v1/auth/logout").ok() == {"ok": True}
    db.update("sessions", tablet.session_id, expires_at=from_now(seconds=-1))
    db.update("users", bob.id, deleted_at=from_now())
    db.update("users", outsider.id, deleted_at=from_now())

    for ended in [phone, tablet, bob, seat]:
        ended.get("/v1/nowhere").refused(*UNAUTHORIZED)
    alice.get("/v1/me").ok()
    assert db.column("SELECT device_id FROM devices WHERE last_seen < '1971-01-01'") == ["phone"]
