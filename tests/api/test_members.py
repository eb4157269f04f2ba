"""Listing members, and creating them directly or under a management authority."""

import pytest

from support import bcrypt, concurrently, derived_token, from_now, new_id, sha256

ROBOT = {"username": "robot", "display_name": "Robot", "kind": "agent"}
PERSON = {"username": "carol", "display_name": "Carol", "kind": "human", "password": "密码密码"}
MANAGED = ROBOT | {"request_id": "request-1", "enrollment_id": "e" * 43}


def create_managed(caller, org, **changes):
    return caller.post(f"/v1/management/organizations/{org.id}/members", MANAGED | changes)


def test_the_list_holds_the_live_members_of_ones_organisation_in_order(org, agent, outsider):
    org.person("second", display_name="Twin", id="2" * 32)
    org.person("first", display_name="Twin", id="1" * 32)
    org.person("gone", deleted_at=from_now())
    org.person("zoe", display_name="Middle")

    items = agent.get("/v1/members").ok()["items"]

    assert [(user["username"], user.get("tier")) for user in items] == [
        ("agent", "business"),
        ("zoe", None),
        ("first", None),
        ("second", None),
    ]


def test_an_administrator_creates_a_person(db, org, admin):
    department = db.insert("departments", id=new_id(), org_id=org.id, name="Sales")["id"]

    answer = admin.post("/v1/members", PERSON | {"username": " carol", "department_id": department}).created()

    assert list(answer) == ["user"]
    expected = {"username": " carol", "role": "member", "manager_id": "", "department_id": department, "online": False}
    assert answer["user"].items() >= (expected | {"realtime_audio": False, "video_input": True}).items()
    stored = db.value("SELECT password_hash FROM users WHERE id = %s", answer["user"]["id"])
    assert stored.startswith("$2b$10$") and bcrypt(PERSON["password"], stored) == stored
    assert admin.events() == []


def test_an_administrator_creates_an_agent(server, db, admin, outsider):
    answer = admin.post("/v1/members", ROBOT | {"realtime_audio": True}).created()

    assert answer["user"].items() >= {"manager_id": admin.id, "realtime_audio": True, "video_input": False}.items()
    assert server.client(answer["agent_token"]).get("/v1/me").ok()["user"] == answer["user"]
    assert db.value("SELECT agent_token_hash FROM users WHERE kind = 'agent'") == sha256(answer["agent_token"])
    outsider.post("/v1/members", ROBOT).created()


def test_refused_creations_leave_no_member(db, org, other_org, admin, alice):
    foreign = db.insert("departments", id=new_id(), org_id=other_org.id, name="Sales")["id"]
    for caller in [alice, org.agent("boss", role="admin")]:
        caller.post("/v1/members", content="{").refused(403, "forbidden", "需要管理员权限")

    incomplete = (400, "invalid_input", "成员信息不完整")
    weak = (400, "weak_password", "密码长度需要 12 至 72 字节")
    for changes, refusal in [
        ({"username": "u" * 101}, incomplete),
        ({"display_name": " "}, incomplete),
        ({"kind": "Human"}, incomplete),
        ({"password": "p" * 11}, weak),
        ({"password": "p" * 73}, weak),
        ({"role": "admin"}, (400, "invalid_json")),
        ({"department_id": foreign}, (403, "invalid_department", "部门不存在或不属于当前组织")),
        ({"username": "alice"}, (409, "username_exists", "账号已存在")),
    ]:
        admin.post("/v1/members", PERSON | changes).refused(*refusal)

    unidentified = (400, "recovery_identity_required", "管理创建需要稳定请求编号及至少256位随机接入秘密")
    for changes, refusal in [
        ({"kind": "human"}, (403, "agent_only", "数字员工管理授权仅用于创建数字员工")),
        ({"request_id": "r" * 129}, unidentified),
        ({"enrollment_id": "e" * 42}, unidentified),
        ({"enrollment_id": "e" * 129}, unidentified),
        ({"enrollment_id": "e" * 43 + "\n"}, unidentified),
        ({"username": "alice"}, (409, "username_exists")),
    ]:
        create_managed(admin, org, **changes).refused(*refusal)
    create_managed(alice, org, request_id="").refused(403, "management_forbidden", "当前授权不允许此管理操作")
    with db.failing("management_creations"):
        create_managed(admin, org).refused(500, "internal_error")

    assert sorted(db.column("SELECT username FROM users")) == ["admin", "alice", "boss"]


def test_a_managed_creation_can_be_repeated_but_not_changed(server, db, org, admin):
    name = "<机器&人>\u2028"
    replies = concurrently(lambda _: create_managed(admin, org, display_name=name), range(4))

    assert sorted(reply.status for reply in replies) == [200, 200, 200, 201]
    token = derived_token("e" * 43, f"{admin.id}:request-1")
    robot = server.client(token).get("/v1/me").ok()["user"]
    assert [reply.json() for reply in replies] == [{"user": robot, "agent_token": token}] * 4
    assert db.value("SELECT request_hash FROM management_creations") == sha256(
        rf'["{org.id}","robot","\u003c机器\u0026人\u003e\u2028","agent",false,""]'
    )

    conflict = (409, "idempotency_conflict", "同一创建编号的内容或接入秘密不能改变")
    create_managed(admin, org).refused(*conflict)
    create_managed(admin, org, display_name=name, enrollment_id="f" * 43).refused(*conflict)
    create_managed(org.person("deputy", role="admin"), org, username="another").created()

    db.update("users", robot["id"], deleted_at=from_now())
    create_managed(admin, org, display_name=name).refused(410, "employee_deleted", "原员工已被销毁，不能重新创建或恢复凭据")


@pytest.mark.parametrize("length, prefix", [(64, ""), (65, "enrollment:"), (128, "enrollment:")])
def test_the_stored_digest_of_an_enrolment_id_is_never_the_tokens_key(db, org, admin, length, prefix):
    """HMAC replaces a key of more than 64 bytes by its SHA-256, so for long ids that digest must not be stored."""
    secret = "e" * length
    token = create_managed(admin, org, enrollment_id=secret).created()["agent_token"]

    assert token == derived_token(secret, f"{admin.id}:request-1")
    assert db.value("SELECT enrollment_hash FROM management_creations") == sha256(prefix + secret)
    assert create_managed(admin, org, enrollment_id=secret).ok()["agent_token"] == token


def test_who_becomes_the_manager(org, other_org, admin, agent, outsider):
    def manager(caller, target):
        return create_managed(caller, target, username=new_id(), request_id=new_id()).created()["user"]["manager_id"]

    assert manager(admin, org) == admin.id
    org.grant(agent, admin, "employees.create")
    assert manager(agent, org) == ""
    org.grant(agent, admin, "tasks.assign")
    assert manager(agent, org) == agent.id
    other_org.grant(agent, outsider, "employees.create", "tasks.assign")
    assert manager(agent, other_org) == ""
