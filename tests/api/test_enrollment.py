"""Agents and people redeem their invitations."""

import pytest
from support import bcrypt, concurrently, derived_token, from_now, new_id, new_token, sha256

PASSWORD = " 密码 with spaces "
FIELDS = {
    "agent": {"device_id": " laptop ", "machine_name": "R&D 机器", "instance_id": "run-1"},
    "human": {"username": "carol", "display_name": "Carol", "password": PASSWORD},
}

both_kinds = pytest.mark.parametrize("kind", ["agent", "human"])


class Invited:
    """Someone who holds a fresh invitation."""

    def __init__(self, inviter, kind, **terms):
        self.kind = kind
        self.client = inviter.server.client()
        invitation = inviter.post(f"/v1/{kind}-invitations", {"display_name": "Newcomer"} | terms).created()
        self.invitation_id = invitation["id"]
        self.request = {"invite_token": invitation["invite_token"], "enrollment_id": new_token()} | FIELDS[kind]

    def enrol(self, **changes):
        return self.client.post(f"/v1/{self.kind}-enrollments", self.request | changes)

    def change_invitation(self, **columns):
        self.client.server.db.update(f"{self.kind}_invitations", self.invitation_id, **columns)


def snapshot(db):
    tables = "users devices conversations events management_audit agent_invitations human_invitations".split()
    return {table: sorted(db.column(f"SELECT t::text FROM {table} t")) for table in tables}


@pytest.fixture
def department(org, db):
    return db.insert("departments", id=new_id(), org_id=org.id, name="Sales")["id"]


@pytest.mark.settings(PUBLIC_URL="https://chat.example/")
def test_an_agent_gets_its_identity_lease_and_first_conversation(admin, alice, outsider, department, server, db):
    invited = Invited(admin, "agent", department_id=department)
    answer = invited.enrol().created()

    user, token = answer.pop("user"), derived_token(invited.request["invite_token"], invited.request["enrollment_id"])
    conversation = db.one("SELECT * FROM conversations")
    assert answer == {
        "agent_token": token,
        "org": {"id": admin.org.id, "slug": "acme", "name": "Acme"},
        "server_url": "https://chat.example",
        "device_id": " laptop ",
        "instance_id": "run-1",
        "conversation_id": conversation["id"],
    }
    expected = {"username": "agent-" + user["id"][:16], "display_name": "Newcomer", "kind": "agent", "role": "member"}
    expected |= {"manager_id": admin.id, "department_id": department, "tool_connected": True, "online": False}
    assert expected.items() <= user.items()
    assert (conversation["title"], conversation["owner_id"]) == ("Newcomer", admin.id)
    assert conversation["direct_key"] == ":".join(sorted([admin.id, user["id"]]))
    assert db.one("SELECT enrollment_hash, request_hash, user_id FROM agent_invitations") == {
        "enrollment_hash": sha256(invited.request["enrollment_id"]),
        "request_hash": sha256('[" laptop ","R\\u0026D 机器","run-1"]'),
        "user_id": user["id"],
    }
    assert db.value("SELECT device_id FROM devices WHERE user_id = %s", user["id"]) == " laptop "
    audit = db.one("SELECT * FROM management_audit WHERE action = 'employee.created'")
    assert audit["actor_id"] == audit["target_id"] == user["id"]
    assert audit["details"]["authorization_id"] == f"agent_invitation:{invited.invitation_id}"

    announced = [("member.updated", user["id"]), ("conversation.updated", conversation["id"])]
    for member, events in [(admin, announced), (alice, announced[:1]), (outsider, [])]:
        assert [(event["type"], event["data"]["id"]) for event in member.events()] == events

    second = Invited(admin, "agent").enrol(device_id="host").created()
    agent = server.client(second["agent_token"])
    agent.as_instance("host", "run-1").get("/v1/me").ok()
    agent.as_instance("host", "run-2").get("/v1/me").refused(401, "unauthorized")


def test_an_agents_replay_outlives_everything_but_the_agent(admin, server, db):
    invited = Invited(admin, "agent")
    first = invited.enrol().created()
    invited.change_invitation(expires_at=from_now(hours=-1))
    db.update("users", admin.id, deleted_at=from_now())
    server.restart()
    before = snapshot(db)

    assert invited.enrol().ok() == first
    for field in ("enrollment_id", "device_id", "machine_name", "instance_id"):
        invited.enrol(**{field: new_token()}).refused(409, "invitation_used", "邀请码已被其他接入使用")
    assert snapshot(db) == before

    for table in ("events", "conversation_members", "conversations"):
        db.execute(f"DELETE FROM {table}")
    assert invited.enrol().ok() == first | {"conversation_id": ""}
    db.update("users", first["user"]["id"], deleted_at=from_now())
    invited.enrol().refused(409, "enrollment_retired")


def test_a_person_enrols_and_logs_in(admin, outsider, department, anonymous, db):
    outsider.org.person("carol smith")
    answer = Invited(admin, "human", department_id=department).enrol(username="\u3000carol smith ").created()

    assert answer.keys() == {"org", "user"} and answer["org"]["slug"] == "acme"
    expected = {"username": "carol smith", "display_name": "Carol", "kind": "human", "role": "member"}
    expected |= {"realtime_audio": True, "video_input": True, "video_output": True, "online": False}
    assert (expected | {"department_id": department, "manager_id": ""}).items() <= answer["user"].items()
    assert [(event["type"], event["data"]) for event in admin.events()] == [("member.updated", answer["user"])]
    assert db.value("SELECT password_hash FROM users WHERE id = %s", answer["user"]["id"])[3:7] == "$10$"
    login = {"org_slug": "acme", "username": "carol smith", "password": PASSWORD, "device_id": "phone"}
    assert anonymous.post("/v1/auth/login", login).ok()["user"]["id"] == answer["user"]["id"]


def test_a_persons_replay_needs_the_current_password(admin, db):
    invited = Invited(admin, "human")
    first = invited.enrol().created()
    invited.change_invitation(expires_at=from_now(hours=-1))
    db.update("users", admin.id, role="member")
    before = snapshot(db)

    assert invited.enrol(display_name="Ignored").ok() == first
    invited.enrol(enrollment_id=new_token()).refused(409, "invitation_used", "邀请已被使用")
    invited.enrol(username="admin").refused(409, "invitation_used", "邀请已被使用，请用原账号登录")
    invited.enrol(password=PASSWORD + "\0more").refused(409, "invitation_used", "邀请已被使用，请用原账号密码登录")
    assert snapshot(db) == before

    db.update("users", first["user"]["id"], password_hash=bcrypt("another password"))
    invited.enrol().refused(409, "invitation_used", "邀请已被使用，请用原账号密码登录")
    invited.enrol(password="another password").ok()
    db.update("users", first["user"]["id"], deleted_at=from_now())
    invited.enrol(password="another password").refused(409, "invitation_used", "邀请已被使用，请用原账号登录")


def test_a_taken_username_or_weak_password_leaves_the_invitation_open(admin, org):
    org.person("carol", deleted_at=from_now())
    invited = Invited(admin, "human")
    invited.enrol().refused(409, "username_exists", "该组织内账号已存在，请更换登录账号")
    for password in ("x" * 11, "x" * 73):
        invited.enrol(username="free", password=password).refused(400, "weak_password")
    invited.enrol(username="x" * 100, password="四个汉字").created()


@both_kinds
def test_refusals_come_in_order_and_leave_nothing_behind(kind, admin, db):
    invalid = {"agent": "邀请码无效或已撤销", "human": "邀请无效或已撤销"}[kind]
    invited = Invited(admin, kind)
    other_kind = Invited(admin, "human" if kind == "agent" else "agent")
    invited.enrol(invite_token=other_kind.request["invite_token"]).refused(401, "invalid_invitation", invalid)

    before = snapshot(db)
    with db.failing("events"):
        invited.enrol().refused(500, "internal_error")
    assert snapshot(db) == before

    for loss in ({"role": "member"}, {"role": "admin", "deleted_at": from_now()}):
        db.update("users", admin.id, **loss)
        invited.enrol().refused(401, "invalid_invitation", "邀请人已失效")
    invited.change_invitation(expires_at=from_now(seconds=-1))
    invited.enrol().refused(410, "invitation_expired")
    invited.change_invitation(revoked_at=from_now())
    invited.enrol().refused(401, "invalid_invitation", invalid)
    assert db.column("SELECT id FROM users") == [admin.id]


MALFORMED = {
    "agent": [("device_id", " "), ("device_id", "x" * 151), ("instance_id", "x" * 151), ("machine_name", "x" * 201)],
    "human": [("username", "a\tb"), ("username", "a\nb"), ("username", "x" * 101), ("display_name", "字" * 67)],
}


@both_kinds
def test_only_well_formed_attempts_count_against_the_limiter(kind, admin):
    invited = Invited(admin, kind)
    secrets = ["x" * 42, "x" * 129, "x" * 43 + "=", "x" * 43 + "\n"]
    cases = [(field, secret) for field in ("invite_token", "enrollment_id") for secret in secrets]
    for field, value in cases + MALFORMED[kind]:
        invited.enrol(**{field: value}).refused(400, "invalid_enrollment")

    invited.enrol(enrollment_id="_-" * 64).created()
    for _ in range(11):
        invited.enrol(enrollment_id="x" * 43).refused(409, "invitation_used")
    invited.enrol(enrollment_id="_-" * 64).refused(429, "rate_limited", "尝试过于频繁，请稍后重试")
    Invited(admin, "agent").enrol().created()


@both_kinds
def test_simultaneous_enrolments_make_one_member(kind, admin, db):
    invited = Invited(admin, kind)
    replies = concurrently(lambda secret: invited.enrol(enrollment_id=secret), ["a" * 43, "b" * 43] * 2)
    assert sorted(reply.status for reply in replies) == [200, 201, 409, 409]
    [listed] = admin.get(f"/v1/{kind}-invitations").ok()["items"]
    assert db.column("SELECT id FROM users WHERE id <> %s", admin.id) == [listed["user_id"]]
