"""Lending an agent to another organisation: creating, approving, joining and revoking."""

import re

import pytest
from support import concurrently, derived_token, from_now, sha256
from support.assignments import ENROLLMENT, PATH, approved, ask, assign, decide, join, seat_of
from support.chat import history, seed_call, seed_task, send

CONSOLE = "/v1/management/assignments"


@pytest.fixture
def agent(org, alice):
    return org.agent("agent", manager_id=alice.id)


@pytest.fixture
def pending(alice, agent, outsider):
    return assign(alice, agent, outsider.org).created()["assignment"]["id"]


def statuses(member):
    return [item["status"] for item in member.get(PATH).ok()["items"]]


def announced(member):
    return [event["data"]["status"] for event in member.events("agent.assignment")]


@pytest.mark.settings(PUBLIC_URL="https://chat.example//")
def test_an_agent_is_lent_works_there_and_is_taken_back(org, other_org, admin, alice, bob, agent, outsider, db):
    colleague = other_org.person("colleague")
    assignment = assign(admin, agent, other_org).created()["assignment"]
    id = assignment["id"]
    assert assignment == {
        "id": id, "source_agent_id": agent.id, "source_org_id": org.id, "source_org_name": "Acme",
        "source_display_name": "Agent", "target_org_id": other_org.id, "target_org_slug": "globex",
        "target_org_name": "Globex", "status": "pending", "target_user_id": "",
        "created_at": assignment["created_at"], "expires_at": assignment["expires_at"],
    }
    ask(agent, id).ok()
    decide(alice, id).ok()

    joined = join(agent, id).created()
    seat, direct = seat_of(other_org, joined), joined["conversation_id"]
    assert joined["agent_token"] == derived_token(agent.token, f"{id}\0{ENROLLMENT['enrollment_id']}")
    assert (joined["server_url"], joined["org"]["slug"]) == ("https://chat.example", "globex")
    assert joined["user"].items() >= {
        "username": f"assigned-{seat.id[:16]}", "display_name": "Agent", "home_org_id": org.id,
        "source_agent_id": agent.id, "manager_id": "", "tool_connected": True,
    }.items()
    device = r'["away","\u003cR\u0026D\u003e\u2028","one"]'
    assert db.value("SELECT request_hash FROM agent_assignments") == sha256(device)
    types = [event["type"] for event in outsider.events()]
    assert types[-3:] == ["member.updated", "conversation.updated", "agent.assignment"]
    seat.as_instance("away", "two").get("/v1/me").refused(401, "unauthorized")
    send(seat, direct, "at your service").created()

    outsider.delete(f"{PATH}/{id}").refused(403, "source_controlled")
    outsider.delete(f"/v1/members/{seat.id}").refused(403, "source_controlled")
    bob.delete(f"{PATH}/{id}").refused(403, "source_controlled")
    for _ in range(2):
        alice.delete(f"{PATH}/{id}").expect(204)
    seat.get("/v1/me").refused(401, "unauthorized")
    join(agent, id).refused(410, "assignment_retired")
    assert [message["body"]["text"] for message in history(outsider, direct)] == ["at your service"]
    assert [event["data"] for event in colleague.events("member.deleted")] == [{"id": seat.id}]
    for member in (admin, alice, agent, outsider):
        assert announced(member) == ["pending", "awaiting_approval", "approved", "active", "revoked"]
        assert statuses(member) == ["revoked"]
    for member in (bob, colleague):
        assert statuses(member) == []
        assert db.all("SELECT FROM events WHERE user_id = %s AND type = 'agent.assignment'", member.id) == []
    assert join(agent, approved(alice, agent, other_org)).created()["user"]["id"] != seat.id


def test_creation_is_guarded(org, other_org, admin, bob, agent, outsider, db):
    assign(agent, agent, other_org).refused(403, "forbidden")
    for hours in (169, -1, 2**32 + 1):
        assign(admin, agent, other_org, expires_in_hours=hours).refused(400, "invalid_assignment")
    assign(admin, agent, other_org, request_id=" ").refused(400, "invalid_assignment")
    assign(outsider, agent, other_org).refused(404, "not_found")
    seat = org.agent("seat", source_agent_id=other_org.agent("lent").id)
    for creator, lent in [(bob, agent), (admin, bob), (admin, seat)]:
        assign(creator, lent, other_org).refused(403, "source_controlled")
    assign(admin, agent, other_org, target_org_slug="nowhere").refused(404, "not_found")
    assign(admin, agent, org).refused(400, "same_organization")
    assert db.all("SELECT FROM agent_assignments") == []


def test_creation_is_idempotent_and_only_a_live_assignment_blocks_another(other_org, admin, agent, db):
    first = assign(admin, agent, other_org, request_id="r").created()
    repeat = assign(admin, agent, other_org, request_id="r", expires_in_hours=24, target_org_slug=" globex ")
    assert repeat.ok() == first
    assign(admin, agent, other_org, request_id="r", expires_in_hours=25).refused(409, "request_conflict")
    assign(admin, agent, other_org).refused(409, "assignment_exists")
    assert announced(admin) == ["pending"]
    assert db.value("SELECT expires_at - created_at = '24 hours' FROM agent_assignments")
    db.update("agent_assignments", first["assignment"]["id"], expires_at=from_now())
    assign(admin, agent, other_org).created()
    assert statuses(admin) == ["pending", "expired"]


@pytest.mark.parametrize("role", ["admin", "member"])
def test_a_creator_who_administers_the_target_accepts_at_once(other_org, alice, agent, db, role):
    seat = other_org.seat(alice, role=role)
    assert ("accepted_at" in assign(alice, agent, other_org).created()["assignment"]) == (role == "admin")
    assert db.value("SELECT accepted_by FROM agent_assignments") == (seat.id if role == "admin" else None)


def test_the_console_lends_and_revokes_for_any_organisation(server, org, other_org, admin, alice, agent, outsider, db):
    server.restart(PLATFORM_ADMIN_ACCOUNT_IDS=outsider.id)

    def move(caller=outsider, **changes):
        fields = {"source_org_id": org.id, "reason": "cover", "cross_organization": True, "request_id": "r"}
        return assign(caller, agent, other_org, CONSOLE, **fields | changes)

    move(admin).refused(403, "platform_admin_required")
    for changes in ({"cross_organization": False}, {"reason": " "}, {"source_org_id": ""}):
        move(**changes).refused(400, "confirmation_required")
    move(source_agent_id=alice.id).refused(403, "source_controlled")
    id = move().created()["assignment"]["id"]
    move().ok()
    move(reason="another").refused(409, "request_conflict")
    trail = "SELECT ARRAY[action, details ->> 'reason'] FROM management_audit WHERE target_id = %s ORDER BY id"
    assert db.column(trail, id) == [["agent_assignments.insert", ""], ["agent_assignments.update", "cover"]]

    alice.delete(f"{CONSOLE}/{id}").refused(403, "management_forbidden")
    outsider.delete(f"{CONSOLE}/{id}").expect(204)
    assert statuses(admin) == ["revoked"]


def test_the_last_acceptor_before_the_join_receives_the_agent(other_org, admin, alice, agent, outsider, db):
    id = approved(alice, agent, other_org)
    second = other_org.person("second", role="admin", id="z")

    def accept(caller):
        return caller.post(f"{PATH}/{id}/accept", {})

    accept(admin).refused(403, "forbidden", "仅目标组织管理员可以接收")
    accept(other_org.person("colleague")).refused(403, "forbidden", "需要组织管理员权限")
    assert accept(outsider).ok() == accept(second).ok()
    join(agent, id).created()
    assert db.value("SELECT owner_id FROM conversations WHERE org_id = %s", other_org.id) == second.id
    accept(outsider).ok()
    assert db.value("SELECT accepted_by FROM agent_assignments") == second.id
    assert announced(second) == ["approved", "approved", "active"]
    alice.delete(f"{PATH}/{id}").expect(204)
    accept(outsider).refused(410, "assignment_retired")


def test_each_manager_is_asked_once_and_decides_once(admin, alice, bob, agent, pending, db):
    decide(alice, pending).refused(403, "manager_required")
    ask(alice, pending).refused(403, "source_agent_only")
    assert [reply.status for reply in concurrently(lambda _: ask(agent, pending), range(3))] == [200] * 3
    [event] = alice.events("message.created")
    message = event["data"]
    assert history(alice, message["conversation_id"]) == [message]
    assert (message["seq"], message["kind"], message["body"]) == (1, "assignment_approval", {"assignment_id": pending})
    conversation = db.one("SELECT title, owner_id, agent_streak FROM conversations")
    assert conversation == {"title": "单聊", "owner_id": agent.id, "agent_streak": 0}

    decide(alice, pending, "maybe").refused(400, "invalid_decision")
    decide(admin, pending).refused(403, "manager_required")
    assert decide(alice, pending, "reject").ok() == decide(alice, pending, "reject").ok() == ask(agent, pending).ok()
    decide(alice, pending).refused(409, "decision_conflict")
    join(agent, pending).refused(409, "approval_required")
    # The trail keeps the approval times as the database writes them in text, not as its JSON does.
    times = db.one(
        """SELECT a.details ->> 'approval_requested_at' AS requested, a.details ->> 'approval_decided_at' AS decided,
                  to_char(s.approval_decided_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') AS stored
           FROM management_audit a JOIN agent_assignments s ON s.id = a.target_id
           WHERE a.target_id = %s AND a.action = 'agent_assignments.update' ORDER BY a.id DESC LIMIT 1""",
        pending,
    )
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?\+00", times["requested"])
    assert times["decided"] == times["stored"].rstrip("0").rstrip(".") + "+00"

    db.update("users", agent.id, manager_id=bob.id)
    decide(bob, pending).refused(403, "manager_required")
    assert "approval_decision" not in ask(agent, pending).ok()["assignment"]
    decide(alice, pending).refused(403, "manager_required")
    assert len(bob.events("message.created")) == 1
    assert announced(admin) == ["pending", "awaiting_approval", "rejected", "awaiting_approval"]


def test_asking_uses_the_pairs_conversation_or_changes_nothing(org, alice, agent, pending, db):
    direct = org.conversation(agent, kind="direct", direct_key=":".join(sorted([agent.id, alice.id])))
    ask(agent, pending).refused(409, "manager_conversation_unavailable")
    assert statuses(agent) == ["pending"]
    db.insert("conversation_members", conversation_id=direct, user_id=alice.id)
    ask(agent, pending).ok()
    assert len(history(alice, direct)) == 1


def test_an_approval_holds_only_while_its_giver_is_the_manager(other_org, alice, bob, agent, outsider, db):
    id = approved(alice, agent, other_org)
    for manager_id in (bob.id, None):
        db.update("users", agent.id, manager_id=manager_id)
        assert statuses(agent) == ["pending"]
        join(agent, id).refused(409, "approval_required")
    ask(agent, id).refused(409, "manager_missing")
    db.update("users", agent.id, manager_id=alice.id)
    join(agent, id).created()
    ask(agent, id).refused(409, "already_joined")


def test_an_agent_manages_only_while_it_may_assign_tasks(org, admin, agent, pending, db):
    lead = org.agent("lead")
    grant = org.grant(lead, admin, "tasks.assign")
    db.update("users", agent.id, manager_id=lead.id)
    ask(agent, pending).ok()
    decide(lead, pending).ok()
    assert lead.get(PATH).ok()["items"] == [lead.get(f"{PATH}/{pending}").ok()["assignment"]]
    lead.delete(f"{PATH}/{pending}").refused(403, "source_controlled")

    db.update("management_grants", grant, revoked_at=from_now())
    assert statuses(lead) == []
    lead.get(f"{PATH}/{pending}").refused(404, "assignment_not_found")
    decide(lead, pending).refused(403, "manager_unauthorized")
    join(agent, pending).refused(403, "approval_expired")


def test_only_the_manager_still_sees_an_expired_assignment(admin, alice, agent, outsider, pending, db):
    for stranger in (admin, outsider):
        stranger.get(f"{PATH}/{pending}").refused(404, "assignment_not_found")
    agent.get(f"{PATH}/{pending}").ok()
    db.update("agent_assignments", pending, expires_at=from_now())
    assert alice.get(f"{PATH}/{pending}").ok()["assignment"]["status"] == "expired"
    agent.get(f"{PATH}/{pending}").refused(410, "assignment_retired")
    ask(agent, pending).refused(410, "assignment_retired")
    join(agent, pending).refused(410, "assignment_expired")
    assert agent.get(f"{PATH}/pending").ok() == {"items": [], "next_after": ""}


def test_the_pending_list_pages_by_id(org, other_org, alice, agent, db):
    db.execute(
        """INSERT INTO agent_assignments
             (id, source_agent_id, source_org_id, target_org_id, created_by, request_id, lifetime_hours, expires_at)
           SELECT n, %s, %s, %s, %s, n, 1, now() + '1 hour' FROM generate_series(100, 202) n""",
        agent.id, org.id, other_org.id, alice.id,
    )
    db.update("agent_assignments", "201", joined_at=from_now())
    db.update("agent_assignments", "202", revoked_at=from_now())
    pages = [agent.get(f"{PATH}/pending", params={"after": after}).ok() for after in ("", "199")]
    assert [(len(page["items"]), page["next_after"]) for page in pages] == [(100, "199"), (1, "")]
    agent.get(f"{PATH}/pending", params={"after": " "}).refused(400, "invalid_cursor")
    alice.get(f"{PATH}/pending").refused(403, "source_agent_only")


def test_a_join_happens_once_and_only_its_own_client_can_repeat_it(other_org, alice, agent, outsider, db):
    id = approved(alice, agent, other_org)
    replies = concurrently(lambda _: join(agent, id), range(4))
    assert sorted(reply.status for reply in replies) == [200, 200, 200, 201]
    joined = replies[0].json()
    assert all(reply.json() == joined for reply in replies)
    assert len(outsider.events("member.updated")) == len(outsider.events("conversation.updated")) == 1

    join(agent, id, machine_name="other").refused(409, "assignment_claimed")
    join(agent, id, enrollment_id="f" * 43).refused(409, "assignment_claimed")
    join(seat_of(other_org, joined), id).refused(403, "source_agent_only")
    db.update("agent_assignments", id, expires_at=from_now())
    db.update("users", agent.id, manager_id=None)
    outsider.delete(f"/v1/conversations/{joined['conversation_id']}").expect(204)
    assert join(agent, id).ok() == joined | {"conversation_id": ""}
    assert statuses(agent) == ["active"]


def test_a_refused_or_failed_join_leaves_nothing(org, other_org, alice, agent, db):
    id = approved(alice, agent, other_org)
    for changes in ({"enrollment_id": "e" * 42}, {"enrollment_id": "e" * 43 + "\n"}, {"instance_id": " "}):
        join(agent, id, **changes).refused(400, "invalid_enrollment")
    join(org.agent("another"), id).refused(403, "source_agent_only")
    join(agent, id).refused(409, "destination_unavailable")
    host = other_org.person("host", role="admin")
    with db.failing("events"):
        join(agent, id).refused(500, "internal_error")
    assert db.column("SELECT id FROM users WHERE org_id = %s", other_org.id) == [host.id]


def test_revocation_takes_the_seat_out_of_everything(other_org, alice, agent, outsider, db):
    id = approved(alice, agent, other_org)
    joined = join(agent, id).created()
    seat = seat_of(other_org, joined)
    group, alone = other_org.conversation(seat, other_org.person("colleague"), outsider), other_org.conversation(seat)
    task = seed_task(seat, group, "running")
    call = seed_call(seat, outsider, joined["conversation_id"], "accepted")
    other_org.grant(seat, outsider, "tasks.assign")
    seat.post("/v1/agent-runtime-metadata", {"host_name": "host", "model_source": "unknown"}).ok()

    alice.delete(f"{PATH}/{id}").expect(204)
    for table in ("devices", "events", "agent_runtime_metadata", "conversation_members"):
        assert db.all(f"SELECT FROM {table} WHERE user_id = %s", seat.id) == [], table
    owners = [db.value("SELECT owner_id FROM conversations WHERE id = %s", id) for id in (group, alone)]
    assert owners == [outsider.id, seat.id]
    [updated] = outsider.events("task.updated")
    assert (updated["data"]["id"], updated["data"]["status"]) == (task, "cancelled")
    assert db.value("SELECT state FROM calls WHERE id = %s", call) == "ended"
    assert [event["data"]["sender_id"] for event in outsider.events("call.recorded")] == [seat.id]
    assert db.value("SELECT revoked_at FROM management_grants")
    agent.get("/v1/me").ok()
