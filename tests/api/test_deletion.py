"""Deleting conversations and agents with everything that depends on them."""

import pytest
from support import from_now, new_id
from support.assignments import approved, join, seat_of
from support.chat import history, seed_call, seed_file, seed_task, send

CONTENT_TABLES = (
    "conversations conversation_members conversation_reads messages message_receipts merged_forward_requests "
    "merged_forward_attachments history_attachments files file_versions tasks calls agent_activity secure_inputs "
    "push_delivery"
).split()


def content(db):
    return {table: db.value(f"SELECT count(*) FROM {table}") for table in CONTENT_TABLES}


def furnished(person, agent):
    """A direct conversation that holds a row of every kind that depends on one."""
    db = person.org.db
    id = person.org.conversation(person, agent, kind="direct")
    db.update("sessions", person.session_id, push_provider="getui", push_id=new_id())
    question = send(person, id).created()["id"]
    send(agent, id, reply_to=question).created()
    file = seed_file(agent, id, parent_id=seed_file(person, id, contents=(), is_folder=True))
    for table in ("merged_forward_attachments", "history_attachments"):
        db.insert(table, message_id=question, file_id=file, version=1)
    db.insert(
        "merged_forward_requests", sender_id=person.id, client_message_id=new_id(), message_id=question,
        target_conversation_id=id, source_conversation_id=id, request_sha256="",
    )
    db.insert("message_receipts", message_id=question, user_id=agent.id)
    db.insert("conversation_reads", conversation_id=id, user_id=agent.id)
    db.insert(
        "agent_activity", agent_id=agent.id, conversation_id=id, run_id="run", source_message_id=question, seq=1,
        phase="working", updated_at=from_now(), expires_at=from_now(minutes=1),
    )
    db.insert(
        "secure_inputs", id=new_id(), org_id=person.org.id, conversation_id=id, agent_id=agent.id, human_id=person.id,
        metadata={},
    )
    seed_task(agent, id, "running")
    seed_call(person, agent, id, "ended", ended_at=from_now(), media_closed=True, record_written=True)
    assert all(content(db).values())
    return id


def test_a_conversation_goes_with_all_its_content_and_no_other(admin, alice, agent, db):
    furnished(admin, agent)
    before = content(db)
    id = furnished(alice, agent)
    admin.seed_event("conversation.updated", {"id": id, "removed": True})
    kept = admin.seed_event("conversation.updated", {"id": new_id(), "removed": True})

    alice.delete(f"/v1/conversations/{id}").expect(204)
    assert content(db) == before
    assert [event["id"] for event in admin.events("conversation.updated")] == [kept]
    assert [(event["type"], event["data"]) for event in alice.events()] == [("conversation.deleted", {"id": id})]
    assert len(agent.events("conversation.deleted")) == 1 and admin.events("conversation.deleted") == []


def test_who_may_delete_is_the_same_before_and_after(org, admin, alice, bob, outsider, db):
    absent = org.person("absent", role="admin")
    id = org.conversation(alice, admin, bob)
    path = f"/v1/conversations/{id}"
    absent.delete(path).refused(403, "forbidden", "必须是当前会话成员")
    for _ in range(2):
        outsider.delete(path).refused(404, "not_found")
        bob.delete(path).refused(403, "forbidden", "需要会话创建者或管理员权限")
        admin.delete(path).expect(204)
        alice.delete(path).expect(204)
    absent.delete(path).refused(404, "not_found")
    assert db.value("SELECT member_ids FROM deleted_conversations") == sorted([admin.id, alice.id, bob.id])
    assert len(bob.events("conversation.deleted")) == 1


def test_live_calls_are_announced_as_ended_and_open_rooms_queued(org, alice, bob, db):
    id = org.conversation(alice, bob, kind="direct")
    for person in (alice, bob):
        db.update("users", person.id, last_seen=from_now())
    finished = {"ended_at": from_now(), "record_written": True}
    live = seed_call(alice, bob, id, "ringing", media_closed=True)
    open_room = seed_call(alice, bob, id, "ended", **finished)
    seed_call(alice, bob, id, "ended", media_closed=True, **finished)

    alice.delete(f"/v1/conversations/{id}").expect(204)
    assert set(db.column("SELECT call_id FROM deleted_call_rooms")) == {live, open_room}
    for person in (alice, bob):
        ended, deleted = person.events()
        assert (ended["type"], deleted["type"]) == ("call.updated", "conversation.deleted")
        assert (ended["data"]["id"], ended["data"]["state"]) == (live, "ended") and "ended_at" in ended["data"]


@pytest.fixture
def avatar(server, agent, db):
    """The path of the blob of the agent's picture."""
    avatar_id = new_id()
    db.insert("user_avatars", user_id=agent.id, avatar_id=avatar_id, mime="image/png", size=1)
    db.update("users", agent.id, avatar_id=avatar_id)
    blob = server.file_root / f"avatar_{avatar_id}"
    blob.write_bytes(b"x")
    return blob


def test_an_agent_goes_with_everything_that_lets_it_act(org, other_org, admin, alice, agent, outsider, avatar, db):
    db.update("users", agent.id, manager_id=alice.id)
    seat = seat_of(other_org, join(agent, approved(alice, agent, other_org)).created())
    direct, group = furnished(admin, agent), org.conversation(alice, agent)
    said = send(agent, group).created()
    shared = seed_file(agent, group)
    seed_file(agent, parent_id=seed_file(agent, contents=(), is_folder=True))
    waiting, _ = seed_task(agent, group, "waiting_input"), seed_task(agent, group, "completed")
    org.grant(agent, admin, "tasks.assign")
    db.insert("management_hosts", id="host", node_id=agent.id, created_by=admin.id, reason="")
    db.insert(
        "management_orders", id=new_id(), org_id=org.id, created_by=admin.id, assignee_id=agent.id, request_id="r",
        request_hash="", action="task", instruction="", reason="", status="running", expires_at=from_now(days=1),
    )
    agent.post("/v1/agent-self-tests", {"client_test_id": "first"}).created()
    agent.post("/v1/agent-runtime-metadata", {"host_name": "host", "model_source": "unknown"}).ok()
    alice.events()

    for _ in range(2):
        admin.delete(f"/v1/members/{agent.id}").expect(204)
    for gone in (agent, seat):
        gone.get("/v1/me").refused(401, "unauthorized")
    traces = "devices events user_avatars agent_self_tests agent_runtime_metadata conversation_reads conversation_members"
    for table in traces.split():
        assert db.all(f"SELECT FROM {table} WHERE user_id = %s", agent.id) == [], table
    assert not avatar.exists() and db.value("SELECT avatar_id FROM users WHERE id = %s", agent.id) == ""
    assert agent.id in db.value("SELECT member_ids FROM deleted_conversations WHERE id = %s", direct)
    assert history(alice, group) == [said] and db.column("SELECT id FROM files") == [shared]
    for table in ("agent_assignments", "management_grants", "management_hosts"):
        assert db.value(f"SELECT revoked_at FROM {table}"), table
    assert db.value("SELECT status FROM management_orders") == "cancelled"

    revoked, *conversations, task, deleted = alice.new_events()
    assert revoked["data"]["status"] == "revoked" and deleted["data"] == {"id": agent.id}
    assert sorted(event["type"] for event in conversations) == ["conversation.deleted", "conversation.updated"]
    assert task["data"].items() >= {"id": waiting, "status": "cancelled", "version": 2}.items()
    assert admin.events("management.audit.updated") == []
    outsider.delete(f"/v1/members/{seat.id}").refused(403, "source_controlled")


def test_a_failed_deletion_loses_nothing(admin, agent, avatar, db):
    furnished(admin, agent)
    before = content(db)
    with db.failing("events"):
        admin.delete(f"/v1/members/{agent.id}").refused(500, "internal_error")
    assert content(db) == before and avatar.exists()
    agent.get("/v1/me").ok()


def test_groups_pass_to_the_best_placed_member(org, admin, alice, bob, agent, db):
    helper, gone = org.agent("helper"), org.person("gone", role="admin", deleted_at=from_now())
    heirs = {
        org.conversation(agent, helper, alice, admin): admin,
        org.conversation(agent, helper, gone, alice, bob): alice,
        org.conversation(agent, bob, alice): bob,
        org.conversation(agent, helper): helper,
        org.conversation(agent, gone): agent,
        org.conversation(alice, admin, agent): alice,
        org.conversation(bob, owner_id=agent.id): bob,
    }
    admin.delete(f"/v1/members/{agent.id}").expect(204)
    owners = {row["id"]: row["owner_id"] for row in db.all("SELECT id, owner_id FROM conversations")}
    assert owners == {id: heir.id for id, heir in heirs.items()}
    told = {event["data"]["id"]: event["data"]["owner_id"] for event in bob.events("conversation.updated")}
    assert len(told) == 3 and told.items() <= owners.items()


def test_only_administrators_delete_and_only_agents(server, org, admin, alice, agent, outsider, db):
    console = f"/v1/management/organizations/{org.id}/members/{agent.id}"
    lead = org.agent("lead")
    org.grant(lead, admin, "employees.destroy")
    for caller, member in [(alice, agent), (lead, agent), (admin, admin)]:
        caller.delete(f"/v1/members/{member.id}").refused(403, "forbidden")
    admin.delete(f"/v1/members/{alice.id}").refused(403, "agent_only")
    outsider.delete(f"/v1/members/{agent.id}").refused(404, "not_found")
    for caller in (alice, lead, outsider):
        caller.delete(console).refused(403, "management_forbidden")

    server.restart(PLATFORM_ADMIN_ACCOUNT_IDS=outsider.id)
    outsider.delete(console).expect(204)
    audit_id = db.value("SELECT id FROM management_audit WHERE action = 'employee.destroyed'")
    assert [event["data"] for event in outsider.events()] == [{"audit_id": audit_id, "org_id": org.id}]
