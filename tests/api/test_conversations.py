"""Creating, listing and editing conversations."""

import pytest
from support import concurrently, from_now, new_id

NO_ACCESS = (403, "forbidden", "无权访问会话")
EDITOR_REQUIRED = (403, "forbidden", "需要群主或管理员权限")


def create(caller, kind, *others, **fields):
    return caller.post("/v1/conversations", {"kind": kind, "member_ids": [other.id for other in others]} | fields)


def listed(member):
    return member.get("/v1/conversations").ok()["items"]


def updates(member):
    return [event["data"] for event in member.new_events("conversation.updated")]


def crowd(db, org, size):
    return db.column(
        """INSERT INTO users (id, org_id, username, display_name, kind)
           SELECT 'crowd' || n, %s, 'crowd' || n, 'Crowd', 'human' FROM generate_series(1, %s) n RETURNING id""",
        org.id, size,
    )


def test_a_pair_has_one_plain_direct_conversation(db, admin, alice, bob):
    replies = concurrently(lambda caller: create(caller, "direct", alice, bob, title=" \u3000"), [alice, bob] * 3)
    assert sorted(reply.status for reply in replies) == [200] * 5 + [201]
    direct = create(bob, "direct", alice, alice, title="ignored").ok()
    assert all(reply.json() == direct for reply in replies)
    assert list(direct) == [
        "id", "org_id", "kind", "title", "owner_id", "seq", "automation_paused", "agent_streak", "session", "read_seq",
        "created_at",
    ]
    assert (direct["title"], direct["session"]) == ("单聊", False)
    assert db.value("SELECT direct_key FROM conversations") == ":".join(sorted([alice.id, bob.id]))
    assert updates(alice) == updates(bob) == [direct]
    assert updates(admin) == listed(admin) == []


def test_sessions_are_limited_per_pair(db, org, alice, bob, agent):
    for _ in range(199):
        org.conversation(alice, bob, kind="direct")
    session = create(alice, "direct", bob, new_session=True).created()
    assert (session["title"], session["session"]) == ("新会话", True)
    assert listed(bob)[0] == session

    create(bob, "direct", alice, new_session=True).refused(409, "session_limit")
    create(alice, "direct", bob).created()
    create(alice, "direct", agent, new_session=True).created()


def test_creation_refuses_bad_input_and_leaves_nothing(db, org, alice, bob, agent, outsider):
    valid = {"kind": "group", "member_ids": [bob.id]}
    for change in [
        {"kind": "Group"}, {"member_ids": [alice.id]}, {"title": "字" * 67}, {"title": "a\0"}, {"new_session": True},
        {"kind": "direct", "member_ids": [bob.id, agent.id]}, {"member_ids": [new_id() for _ in range(100)]},
    ]:
        alice.post("/v1/conversations", valid | change).refused(400, "invalid_conversation")

    deleted = org.person("gone", deleted_at=from_now())
    for kind in ("direct", "group"):
        # An id that no stored id can hold names nobody, as one that is unknown.
        for stranger in (outsider.id, deleted.id, "", bob.id + "\0"):
            alice.post("/v1/conversations", {"kind": kind, "member_ids": [stranger]}).refused(403, "invalid_members")
    alice.post("/v1/conversations", valid | {"member_ids": [bob.id, "\0"]}).refused(403, "invalid_members")
    with db.failing("events"):
        alice.post("/v1/conversations", valid).refused(500, "internal_error")
    assert db.all("SELECT id FROM conversations") == []


def test_a_group_holds_a_hundred(db, org, alice, bob, agent):
    others = crowd(db, org, 98)
    full = alice.post("/v1/conversations", {"kind": "group", "member_ids": [*others, bob.id]}).created()
    assert full["title"] == "新群聊"
    group = alice.post("/v1/conversations", {"kind": "group", "member_ids": others, "title": " Team "}).created()
    assert group["title"] == " Team "

    members = f"/v1/conversations/{group['id']}/members"
    assert alice.post(members, {"user_id": bob.id}).ok() == group
    assert updates(bob) == [full, group]
    alice.post(members, {"user_id": agent.id}).refused(409, "group_full")


@pytest.mark.parametrize("asker", ["manager", "employee"])
def test_a_management_conversation_lasts_as_long_as_the_authority(db, org, other_org, alice, outsider, asker):
    employee = other_org.agent("employee")
    caller, other = (alice, employee) if asker == "manager" else (employee, alice)
    create(caller, "direct", other).refused(403, "invalid_members")

    contact = db.insert(
        "credential_contacts", id=new_id(), owner_id=alice.id, agent_id=employee.id, agent_org_id=other_org.id,
        state="active", expires_at=from_now(days=1), approved_by=outsider.id,
    )
    create(caller, "group", other).refused(403, "invalid_members")
    direct = create(caller, "direct", other).created()
    assert (direct["org_id"], direct["owner_id"]) == (org.id, caller.id)
    assert (direct["management_manager_id"], direct["management_employee_id"]) == (alice.id, employee.id)
    assert create(other, "direct", caller).ok() == direct
    assert listed(alice) == listed(employee) == updates(alice) == updates(employee) == [direct]
    assert db.one(
        "SELECT org_id, actor_id, target_id, details FROM management_audit WHERE action = %s",
        "management_conversation.created",
    ) == {
        "org_id": org.id, "actor_id": caller.id, "target_id": direct["id"],
        "details": {"authorization_id": contact["id"], "employee_id": employee.id, "manager_id": alice.id},
    }
    employee.post(f"/v1/conversations/{direct['id']}/read", {"seq": 0}).ok()

    db.update("credential_contacts", contact["id"], expires_at=from_now(seconds=-1))
    assert listed(alice) == listed(employee) == []
    alice.get(f"/v1/conversations/{direct['id']}/members").refused(*NO_ACCESS)


def test_the_member_list_shows_live_members_by_name(org, admin, alice, bob, agent, outsider):
    group = org.conversation(bob, alice, agent, org.person("gone", deleted_at=from_now()))
    members = alice.get(f"/v1/conversations/{group}/members").ok()["items"]
    assert [member["id"] for member in members] == [agent.id, alice.id, bob.id]
    assert members[0]["tool_connected"]
    for stranger in (admin, outsider):
        stranger.get(f"/v1/conversations/{group}/members").refused(*NO_ACCESS)


def test_only_people_who_own_or_administer_edit_a_group_and_only_as_members(org, admin, alice, bob, agent, outsider):
    def edits(editor, group):
        path = f"/v1/conversations/{group}"
        return editor.post(f"{path}/automation", {}), editor.post(f"{path}/members", {"user_id": outsider.id})

    group, agents_group = org.conversation(alice, bob), org.conversation(agent, admin)
    direct = org.conversation(alice, bob, kind="direct")
    for editor, target in [(bob, group), (admin, group), (outsider, group), (agent, agents_group), (alice, direct)]:
        for reply in edits(editor, target):
            reply.refused(*EDITOR_REQUIRED)
    for editor, target in [(alice, group), (admin, agents_group)]:
        paused, added = edits(editor, target)
        paused.ok()
        added.refused(400, "invalid_member")
    alice.post(f"/v1/conversations/{group}/members", {"user_id": bob.id}).refused(400, "invalid_member")


def test_renaming(org, admin, alice, bob):
    group, direct = (f"/v1/conversations/{org.conversation(alice, bob, kind=kind)}" for kind in ("group", "direct"))
    for title in ("\u00a0", "x" * 201, "a\0"):
        alice.patch(group, {"title": title}).refused(400, "invalid_title")
    bob.patch(group, {"title": "Ours"}).refused(*EDITOR_REQUIRED)
    admin.patch(direct, {"title": "Ours"}).refused(*NO_ACCESS)

    renamed = [alice.patch(group, {"title": f"\u3000{'x' * 200} "}).ok(), bob.patch(direct, {"title": "Ours"}).ok()]
    assert [conversation["title"] for conversation in renamed] == ["x" * 200, "Ours"]
    assert updates(bob) == renamed == listed(bob)[::-1]


def test_leaving_and_removing(db, org, admin, alice, bob, agent):
    group, direct = org.conversation(alice, admin, bob, agent), org.conversation(alice, bob, kind="direct")

    def remove(caller, target, conversation=group):
        return caller.delete(f"/v1/conversations/{conversation}/members/{target.id}")

    for refused in (remove(alice, alice), remove(admin, alice), remove(agent, bob), remove(bob, bob, direct)):
        refused.refused(403, "forbidden", "无法移除此成员")

    bob.post(f"/v1/conversations/{group}/read", {"seq": 0}).ok()
    assert remove(admin, bob).ok() == {"ok": True}
    assert updates(bob) == [{"id": group, "removed": True}]
    assert [conversation["title"] for conversation in updates(alice)] == ["Group"]
    assert db.all("SELECT * FROM conversation_reads") == []
    remove(bob, bob).refused(*NO_ACCESS)
    remove(alice, bob).ok()
    remove(agent, agent).ok()
    assert listed(agent) == []


def test_only_resuming_restarts_the_streak(org, alice, bob):
    path = f"/v1/conversations/{org.conversation(alice, bob, agent_streak=5)}/automation"
    for paused, streak in [(True, 5), (False, 0)]:
        group = alice.post(path, {"paused": paused}).ok()
        assert (group["automation_paused"], group["agent_streak"]) == (paused, streak)
        assert updates(bob) == listed(bob) == [group]


def test_the_read_watermark_is_private_and_only_grows(org, admin, alice, bob):
    group = org.conversation(alice, bob, seq=5)
    path = f"/v1/conversations/{group}/read"
    alice.post(path, {"seq": -1}).refused(400, "invalid_read_seq")
    alice.post(path, {"seq": 6}).refused(409, "read_seq_ahead")
    admin.post(path, {"seq": 1}).refused(*NO_ACCESS)

    mark = alice.post(path, {"seq": 3}).ok()
    assert (mark["conversation_id"], mark["read_seq"]) == (group, 3)
    assert alice.post(path, {"seq": 2}).ok() == alice.post(path, {"seq": 3}).ok() == mark
    assert alice.post(path, {"seq": 5}).ok()["updated_at"] != mark["updated_at"]
    assert (listed(alice)[0]["read_seq"], listed(bob)[0]["read_seq"]) == (5, 0)
    assert alice.events() == bob.events() == []
