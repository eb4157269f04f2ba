"""Administrators create, list and revoke the invitations of agents and of people."""

import json
from datetime import timedelta

import pytest
from support import from_now, new_id, new_token, parse_time, sha256

both_kinds = pytest.mark.parametrize("kind", ["agent", "human"])

BAD_TERMS = {"agent": "请输入员工名称，有效期为 1 至 168 小时", "human": "邀请备注过长或有效期不在 1 至 168 小时内"}
NOT_FOUND = {"agent": "邀请码不存在", "human": "邀请不存在"}
IRREVOCABLE = {"agent": "already_enrolled", "human": "invitation_used"}


def seed(inviter, kind, **columns):
    row = {"id": new_id(), "org_id": inviter.org.id, "created_by": inviter.id, "display_name": "Seeded"}
    row |= {"token_hash": new_token(), "expires_at": from_now(hours=1)}
    return inviter.org.db.insert(f"{kind}_invitations", **row | columns)["id"]


@both_kinds
def test_the_token_is_shown_once_and_stored_as_a_digest(kind, admin, db):
    path = f"/v1/{kind}-invitations"
    department = db.insert("departments", id=new_id(), org_id=admin.org.id, name="Sales")["id"]
    issued = admin.post(path, {"display_name": "\u3000小助手\u00a0", "department_id": department}).created()

    row = db.one(f"SELECT * FROM {kind}_invitations")
    assert (row["token_hash"], row["created_by"]) == (sha256(issued["invite_token"]), admin.id)
    assert issued["invite_token"] not in str(row) + admin.server.output
    [listed] = admin.get(path).ok()["items"]
    assert parse_time(listed.pop("created_at")) == row["created_at"]
    shared = {"id": row["id"], "display_name": "小助手", "department_id": department, "expires_at": issued["expires_at"]}
    assert listed == shared | {"used_at": None, "revoked_at": None, "user_id": ""}
    assert shared.items() <= issued.items()


@pytest.mark.settings(PUBLIC_URL="https://chat.example//")
def test_answers_tell_the_invited_where_to_enrol(admin, org):
    agent = admin.post("/v1/agent-invitations", {"display_name": "Robot"}).created()
    assert agent["server_url"] == "https://chat.example"
    assert agent["enroll_url"] == "https://chat.example/v1/agent-enrollments"
    assert agent["skill_url"] == "https://chat.example/agent/SKILL.md"

    person = admin.post("/v1/human-invitations", {"display_name": "王<R&D>"}).created()
    assert person["org"] == {"id": org.id, "slug": "acme", "name": "Acme"}
    assert person["invitation_text"] == "\n".join([
        "{",
        '  "display_name": "王\\u003cR\\u0026D\\u003e",',
        f'  "expires_at": "{person["expires_at"]}",',
        f'  "invite_token": "{person["invite_token"]}",',
        '  "org_name": "Acme",',
        '  "org_slug": "acme",',
        '  "server_url": "https://chat.example",',
        '  "type": "human_invitation",',
        '  "version": 1',
        "}",
    ])


def test_only_a_person_may_be_invited_without_a_name(admin):
    admin.post("/v1/agent-invitations", {"display_name": " \u0085"}).refused(400, "invalid_invitation")
    person = admin.post("/v1/human-invitations", {"display_name": " \u0085"}).created()
    assert person["display_name"] == json.loads(person["invitation_text"])["display_name"] == "真人Corvany"


@both_kinds
def test_terms_are_checked_before_anything_is_stored(kind, admin, other_org, db):
    def invite(**terms):
        return admin.post(f"/v1/{kind}-invitations", {"display_name": "x" * 200} | terms)

    for hours in (-1, 169, 2**32 + 1):
        invite(expires_in_hours=hours).refused(400, "invalid_invitation", BAD_TERMS[kind])
    for name in ("字" * 67, "a\0b"):
        invite(display_name=name).refused(400, "invalid_invitation", BAD_TERMS[kind])
    invite(expires_in_hours=1.5).refused(400, "invalid_json")
    own = db.insert("departments", id=new_id(), org_id=admin.org.id, name="Own")["id"]
    foreign = db.insert("departments", id=new_id(), org_id=other_org.id, name="Foreign")["id"]
    for department in (foreign, own + "\0"):
        invite(department_id=department).refused(403, "invalid_department")
    assert admin.get(f"/v1/{kind}-invitations").ok() == {"items": []}

    for asked, hours in [(0, 24), (1, 1), (168, 168)]:
        earliest = from_now(hours=hours) - timedelta(milliseconds=1)
        expiry = parse_time(invite(expires_in_hours=asked).created()["expires_at"])
        assert earliest <= expiry <= from_now(hours=hours)


@both_kinds
def test_only_human_administrators_get_past_the_gate(kind, admin, alice, agent, db):
    path = f"/v1/{kind}-invitations"
    invitation = seed(admin, kind)
    for caller in (alice, agent):
        for reply in (caller.post(path, content="{"), caller.get(path), caller.delete(f"{path}/{invitation}")):
            reply.refused(403, "forbidden", "需要组织管理员权限")

    demoted = db.behind_lock(
        lambda: admin.post(path, {"display_name": "Late"}), lambda: db.update("users", admin.id, role="member")
    )
    demoted.refused(401, "unauthorized")
    assert db.column(f"SELECT revoked_at FROM {kind}_invitations") == [None]


@both_kinds
def test_the_list_holds_the_organisations_newest_hundred(kind, admin, outsider):
    seed(outsider, kind)
    ended = {"expires_at": from_now(hours=-1), "revoked_at": from_now()}
    newest_first = [seed(admin, kind, created_at=from_now(minutes=-age), **ended) for age in range(101)]
    assert [item["id"] for item in admin.get(f"/v1/{kind}-invitations").ok()["items"]] == newest_first[:100]


@both_kinds
def test_revocation_is_final_and_spares_used_invitations(kind, admin, outsider, db):
    path = f"/v1/{kind}-invitations"
    unused, used = seed(admin, kind, expires_at=from_now(hours=-1)), seed(admin, kind, used_at=from_now())

    def revocations():
        return db.all(f"SELECT id, revoked_at FROM {kind}_invitations WHERE revoked_at IS NOT NULL")

    for caller, target in [(outsider, unused), (admin, new_id()), (admin, unused + "%00"), (admin, "%FF")]:
        caller.delete(f"{path}/{target}").refused(404, "not_found", NOT_FOUND[kind])
    admin.delete(f"{path}/{used}").refused(409, IRREVOCABLE[kind])
    assert revocations() == []

    assert admin.delete(f"{path}/{unused}").expect(204) == b""
    [first] = revocations()
    admin.delete(f"{path}/{unused}").expect(204)
    assert revocations() == [first] and first["id"] == unused
