"""Grants, hosts, tiers, orders, listings and password resets."""

import json
from datetime import timedelta, timezone

import pytest

from support import bcrypt, concurrently, from_now, new_id, sha256
from support.assignments import assign

M = "/v1/management"
OPERATOR_ID = "0" * 32
PASSWORD = "administrator's own"

pytestmark = pytest.mark.settings(PLATFORM_ADMIN_ACCOUNT_IDS=OPERATOR_ID)


@pytest.fixture
def operator(org):
    return org.person("operator", PASSWORD, id=OPERATOR_ID, role="admin")


def terms():
    return {"reason": "<why>", "expires_at": from_now(days=1).isoformat(), "request_id": new_id()}


def grant_body(agent, **changes):
    scope = {"scope": "organization", "org_id": "" if "scope" in changes else agent.org.id}
    return {"subject_id": agent.id, "capabilities": ["audit.read"]} | scope | terms() | changes


def order_body(agent, action="decision", **changes):
    return {"assignee_id": agent.id, "action": action, "instruction": " 做 & 报告"} | terms() | changes


def put_host(caller, node, host="rack 1", **changes):
    return caller.put(f"{M}/hosts/{host}", {"node_id": node.id, "reason": "racked"} | changes)


def move(caller, order, status, version):
    return caller.patch(f"{M}/orders/{order['id']}", {"expected_version": version, "status": status, "summary": status})


def listed(caller, path, **params):
    return [item["id"] for item in caller.get(f"{M}/{path}", params=params).ok()["items"]]


def order_labels(db, order):
    """The authority that each version of the order was recorded under."""
    changes = "FROM management_audit WHERE target_id = %s AND outcome = 'succeeded' ORDER BY id"
    return db.column(f"SELECT details->>'authorization_id' {changes}", order["id"])


def test_a_grant_is_issued_once_and_counts_until_revoked(admin, agent, outsider, db):
    body = grant_body(agent)
    replies = concurrently(lambda _: admin.post(f"{M}/grants", body), range(3))
    assert sorted(reply.status for reply in replies) == [200, 200, 201]
    (grant,) = {reply.json()["id"] for reply in replies}
    admin.post(f"{M}/grants", body | {"reason": "other"}).refused(409, "idempotency_conflict")
    assert [listed(member, "grants") for member in (admin, agent, outsider)] == [[grant], [grant], []]
    agent.get(f"{M}/audit").ok()

    db.update("users", admin.id, role="member")
    agent.get(f"{M}/audit").refused(403, "management_forbidden")
    db.update("users", admin.id, role="admin")
    outsider.delete(f"{M}/grants/{grant}").refused(403, "forbidden")
    admin.delete(f"{M}/grants/{grant}").expect(204)
    agent.get(f"{M}/audit").refused(403, "management_forbidden")
    assert [event["data"]["revoked"] for event in agent.events("management.authorization.updated")] == [False, True]


def test_refused_grants_and_orders_leave_nothing(admin, operator, agent, alice, outsider, db):
    for caller, changes, status, code in [
        (admin, {"capabilities": ["audit.read"] * 2}, 400, "invalid_grant"),
        (admin, {"capabilities": ["employees.destroy"]}, 400, "invalid_grant"),
        (admin, {"expires_at": from_now(days=367).isoformat()}, 400, "invalid_grant"),
        (admin, {"expires_at": "tomorrow"}, 400, "invalid_json"),
        (admin, {"scope": "host"}, 400, "invalid_scope"),
        (admin, {"scope": "platform"}, 403, "human_authorization_required"),
        (outsider, {}, 403, "human_authorization_required"),
        (admin, {"request_id": " "}, 400, "request_id_required"),
        (admin, {"subject_id": agent.id + "\0"}, 400, "invalid_subject"),
        (operator, {"scope": "platform"}, 403, "tier_ceiling"),
    ]:
        caller.post(f"{M}/grants", grant_body(agent, **changes)).refused(status, code)
    for caller, changes, status, code in [
        (admin, {"instruction": " "}, 400, "invalid_order"),
        (admin, {"host_id": "h"}, 400, "invalid_host"),
        (admin, {"host_id": "rack\0"}, 400, "invalid_host"),
        (admin, {"action": "host.restart_employee"}, 400, "host_required"),
        (admin, {"action": "dance"}, 400, "invalid_action"),
        (alice, {"assignee_id": alice.id}, 404, "not_found"),
        (outsider, {}, 403, "cross_organization_confirmation_required"),
        (outsider, {"cross_organization": True}, 403, "management_forbidden"),
        (operator, {"action": "host.restart_employee", "host_id": "h"}, 403, "wrong_host_node"),
    ]:
        caller.post(f"{M}/orders", order_body(agent, **changes)).refused(status, code)
    assert listed(operator, "grants") == listed(operator, "orders") == []


def test_hosts_give_their_node_a_view_and_take_their_grants_with_them(operator, admin, agent, org, other_org):
    resident, helper = other_org.agent("resident"), org.agent("helper", tier="operations")
    put_host(admin, agent).refused(403, "platform_admin_required")
    put_host(operator, admin).refused(400, "invalid_node")
    for name in "x" * 101, "a%00b", "a%ffb":
        put_host(operator, agent, name).refused(400, "invalid_host")
    assert put_host(operator, agent).ok() == {"id": "rack 1"}
    put_host(operator, agent, "second").refused(409, "host_node_in_use")
    operator.put(f"{M}/hosts/rack 1/members/{resident.id}", {"reason": "moved in"}).ok()
    operator.put(f"{M}/hosts/rack 1/members/{admin.id}", {"reason": "human"}).refused(404, "not_found")
    operator.post(f"{M}/grants", grant_body(helper, scope="host", host_id="rack 1")).created()

    assert [listed(member, "hosts") for member in (agent, helper, admin)] == [["rack 1"], ["rack 1"], []]
    assert (listed(agent, "organizations"), listed(admin, "organizations")) == ([other_org.id], [org.id])
    assert listed(agent, f"organizations/{other_org.id}/members", host_id="rack 1") == [resident.id]
    assert listed(helper, "audit", host_id="rack 1")

    put_host(operator, agent, revoked=True).ok()
    assert listed(agent, "organizations") == []
    put_host(operator, agent).ok()
    helper.get(f"{M}/audit", params={"host_id": "rack 1"}).refused(403, "management_forbidden")


def test_a_node_has_authority_over_its_own_active_host_only(operator, agent, org, db):
    neighbour, lead = org.agent("neighbour"), org.agent("lead", tier="operations")
    put_host(operator, agent).ok()
    put_host(operator, neighbour, "rack 2").ok()
    org.grant(lead, operator, "tasks.assign", scope="host", host_id="rack 1")

    def restart(caller, node=agent, host="rack 1"):
        return caller.post(f"{M}/orders", order_body(node, "host.restart_employee", host_id=host))

    own, given = restart(agent).created(), restart(lead).created()
    move(agent, own, "approved", 1).refused(403, "self_approval_forbidden")
    move(neighbour, given, "approved", 1).refused(404, "not_found")
    move(agent, given, "approved", 1).ok()
    assert order_labels(db, own) == order_labels(db, given)[1:] == ["host_node:rack 1"]
    assert (listed(lead, "orders", host_id="rack 1"), listed(lead, "orders")) == ([given["id"], own["id"]], [given["id"]])
    assert {row["host_id"] for row in agent.get(f"{M}/audit?host_id=rack 1").ok()["items"]} == {"rack 1"}

    restart(agent, neighbour, "rack 2").refused(403, "management_forbidden")
    agent.post(f"{M}/orders", order_body(neighbour)).refused(403, "management_forbidden")
    for query in "", "host_id=rack 2", "scope=platform":
        agent.get(f"{M}/audit?{query}").refused(403, "management_forbidden")
    put_host(operator, agent, revoked=True).ok()
    for path in "audit", f"organizations/{org.id}/members":
        agent.get(f"{M}/{path}?host_id=rack 1").refused(403, "management_forbidden")
    assert listed(agent, "hosts") == ["rack 1"]


def test_only_a_real_tier_change_revokes_wide_grants(operator, admin, agent, org, db):
    def appoint(tier, caller=operator, member=agent):
        return caller.put(f"{M}/employees/{member.id}/tier", {"tier": tier, "reason": f"to {tier}"})

    appoint("Management").refused(400, "invalid_tier")
    appoint("management", caller=admin).refused(403, "platform_admin_required")
    appoint("management", member=admin).refused(400, "original_agent_required")
    assert appoint("operations").ok()["user"]["tier"] == "operations"
    local, wide = org.grant(agent, admin, "audit.read"), org.grant(agent, operator, "audit.read", scope="platform")
    for tier, live in ("operations", {local, wide}), ("management", {local}):
        appoint(tier).ok()
        assert set(db.column("SELECT id FROM management_grants WHERE revoked_at IS NULL")) == live
    reasons = "SELECT details->>'reason' FROM management_audit WHERE action = 'employee.tier_changed' ORDER BY id"
    assert db.column(reasons) == ["to operations", "to management"]
    assert [event["data"]["tier"] for event in admin.events("member.updated")] == ["operations", "management"]


def test_an_order_runs_from_issue_to_report(admin, agent, outsider, org, db):
    lead = org.agent("lead")
    grant = org.grant(lead, admin, "tasks.assign", "decisions.approve")
    expiry = from_now(days=1).astimezone(timezone(timedelta(hours=8))).strftime("%Y-%m-%dT%H:%M:%S.123456789+08:00")
    body = order_body(agent, expires_at=expiry)
    order = lead.post(f"{M}/orders", body).created()
    assert lead.post(f"{M}/orders", body).ok() == order
    lead.post(f"{M}/orders", body | {"cross_organization": True}).refused(409, "idempotency_conflict")
    keys = "request_id assignee_id host_id action instruction reason expires_at".split()
    digested = {key: body.get(key, "") for key in keys} | {"cross_organization": False}
    text = json.dumps(digested, separators=(",", ":"), ensure_ascii=False)
    digest = sha256(text.translate({ord(char): f"\\u{ord(char):04x}" for char in "<>&"}))
    assert db.value("SELECT request_hash FROM management_orders") == digest

    move(outsider, order, "cancelled", 1).refused(404, "not_found")
    move(admin, order, "pending", 2).refused(409, "version_conflict")
    move(admin, order, "pending", 1).refused(400, "invalid_status")
    move(lead, order, "approved", 1).refused(403, "self_approval_forbidden")
    move(agent, order, "running", 1).refused(403, "invalid_executor")
    move(agent, order, "cancelled", 1).refused(403, "management_forbidden")
    assert move(admin, order, "approved", 1).ok()["approved_by"] == admin.id
    move(agent, order, "running", 2).ok()
    move(admin, order, "completed", 3).refused(403, "invalid_executor")
    move(agent, order, "completed", 3).ok()
    move(lead, order, "cancelled", 4).refused(409, "invalid_transition")

    statuses = ["pending", "approved", "running", "completed"]
    reports = agent.get(f"{M}/orders/{order['id']}/reports").ok()["items"]
    assert [(r["status"], r["actor_id"]) for r in reports] == list(zip(statuses, [lead.id, admin.id] + [agent.id] * 2))
    assert [event["data"]["status"] for event in lead.events("management.order.updated")] == statuses
    assert order_labels(db, order) == [grant] + [f"organization_admin:{admin.id}"] * 2 + [f"credential:{agent.id}"]
    assert [listed(member, "orders", org_id=org.id) for member in (agent, outsider)] == [[order["id"]], []]


def test_an_open_order_is_cancelled_by_its_creator_or_an_approver(admin, agent, org, db):
    lead, judge = org.agent("lead"), org.agent("judge")
    issuing, approving = org.grant(lead, admin, "tasks.assign"), org.grant(judge, admin, "decisions.approve")
    decision, task = (lead.post(f"{M}/orders", order_body(agent, action)).created() for action in ("decision", "task"))
    assert (task["status"], task["approved_by"]) == ("approved", lead.id)
    move(agent, task, "running", 1).ok()

    # Neither expiry nor the loss of the creator's authority stands in the way.
    db.update("management_grants", issuing, revoked_at=from_now())
    db.update("management_orders", decision["id"], expires_at=from_now(seconds=-1), version=2)
    agent.new_events()
    for caller, order, label in (lead, decision, f"credential:{lead.id}"), (judge, task, approving):
        cancelled = move(caller, order, "cancelled", 2).ok()
        assert (cancelled["summary"], cancelled["approved_by"]) == ("cancelled", order["approved_by"])
        assert [event["data"] for event in agent.new_events()] == [{"id": order["id"], "status": "cancelled", "version": 3}]
        assert order_labels(db, order)[-1] == label
    move(agent, task, "completed", 3).refused(403, "invalid_executor")


def test_starting_checks_everyone_behind_the_order_again(operator, agent, org, db):
    lead = org.agent("lead", tier="management")
    org.grant(lead, operator, "decisions.approve", scope="platform")
    put_host(operator, agent).ok()
    destroy, restart = (
        operator.post(f"{M}/orders", order_body(agent, f"host.{action}_employee", host_id="rack 1")).created()
        for action in ("destroy", "restart")
    )
    move(lead, destroy, "approved", 1).refused(403, "human_approval_required")
    db.update("management_orders", destroy["id"], expires_at=from_now(seconds=-1), version=2)
    move(operator, destroy, "approved", 2).refused(410, "expired")

    move(lead, restart, "approved", 1).ok()
    put_host(operator, org.agent("successor")).ok()
    move(agent, restart, "running", 2).refused(403, "host_node_revoked")
    db.update("users", lead.id, tier="operations")
    move(agent, restart, "running", 2).refused(403, "management_forbidden")
    db.update("users", lead.id, deleted_at=from_now())
    move(agent, restart, "running", 2).refused(403, "authorization_revoked")


def test_listings_page_and_stay_within_the_organisation(admin, agent, outsider, org, other_org, db):
    db.execute(
        """INSERT INTO management_orders (id, org_id, created_by, assignee_id, request_id, request_hash, action,
                                          instruction, reason, status, expires_at)
           SELECT n, %s, %s, %s, n, '', 'task', 'i', 'r', 'approved', now() FROM generate_series(100, 300) n""",
        org.id, admin.id, agent.id,
    )
    assert admin.get(f"{M}/orders").ok()["next_before"] == "101"
    assert listed(admin, "orders", before="101") == ["100"]
    page = admin.get(f"{M}/audit").ok()
    assert len(page["items"]) == 200 and int(page["next_after"]) == page["items"][-1]["id"]
    assert min(listed(admin, "audit", after=page["next_after"])) > page["items"][-1]["id"]
    for query, code in ("after=-1", "cursor"), ("scope=organization", "scope"), ("scope=platform&org_id=x", "scope"):
        admin.get(f"{M}/audit?{query}").refused(400, f"invalid_{code}")

    db.update("users", agent.id, manager_id=admin.id)
    assignment = assign(admin, agent, other_org).created()["assignment"]
    assert (listed(admin, "assignments"), listed(outsider, "assignments")) == ([assignment["id"]], [])
    for path in "audit", "assignments", "context", f"organizations/{org.id}/members":
        outsider.get(f"{M}/{path}", params={"org_id": org.id}).refused(403, "management_forbidden")
    agent.get(f"{M}/context").refused(403, "console_forbidden")
    context = admin.get(f"{M}/context").ok()
    assert (context["organization"]["slug"], len(context["capabilities"]), context["platform_admin"]) == ("acme", 6, False)


def test_accounts_come_a_hundred_to_a_page(admin, org, db):
    db.execute(
        """INSERT INTO users (id, org_id, username, display_name, kind)
           SELECT n, %s, 'clerk' || n, 'Clerk', 'human' FROM generate_series(100, 200) n""",
        org.id,
    )

    def page(after):
        found = admin.get(f"{M}/organizations/{org.id}/accounts", params={"q": "clerk", "after": after}).ok()
        return [int(item["id"]) for item in found["items"]], found["next_after"]

    assert page("") == (list(range(100, 200)), "199")
    assert page("199") == ([200], "")
    assert page("100") == (list(range(101, 201)), "")
    # A search that no stored name can hold finds nothing; only NUL is refused as such.
    assert admin.get(f"{M}/organizations/{org.id}/accounts?q=%FF").ok()["items"] == []
    admin.get(f"{M}/organizations/{org.id}/accounts?q=a%00").refused(400, "invalid_query")


def test_password_resets(operator, outsider, org, other_org, db):
    boss, carol = org.person("boss", PASSWORD, role="admin"), org.person("carol", "forgotten password")
    away, guest = other_org.seat(carol), org.seat(outsider)
    accounts = f"organizations/{org.id}/accounts"

    def reset(target, caller=boss, **changes):
        body = {"new_password": " a new password ", "admin_password": PASSWORD, "reason": " forgot "} | changes
        return caller.post(f"{M}/{accounts}/{target.id}/password-reset", body)

    items = boss.get(f"{M}/{accounts}").ok()["items"]
    assert {item["id"] for item in items if not item["can_reset_password"]} == {operator.id, guest.id}
    assert (listed(boss, accounts, q=" ARO "), listed(boss, accounts, q="%")) == ([carol.id], [])
    reset(carol, caller=outsider).refused(403, "account_management_forbidden")
    reset(carol, new_password="short").refused(400, "invalid_password_reset")
    reset(carol, reason="set to a new password").refused(400, "invalid_reason")
    reset(carol, admin_password=PASSWORD + "\0").refused(403, "admin_password_invalid")
    reset(outsider).refused(404, "not_found")
    reset(guest).refused(409, "linked_account")
    reset(operator).refused(403, "platform_account_protected")

    assert reset(carol).ok() == {"ok": True, "reauthenticate": False}
    assert [member.get("/v1/me").status for member in (carol, away)] == [401, 401]
    stored = db.value("SELECT password_hash FROM users WHERE id = %s", carol.id)
    assert bcrypt(" a new password ", stored) == stored
    details = db.value("SELECT details FROM management_audit WHERE action = 'account.password_reset'")
    assert details == {"reason": "forgot", "sessions_revoked": True}
    assert reset(operator, caller=operator).ok()["reauthenticate"]

    raced = db.behind_lock(lambda: reset(carol), lambda: db.update("users", boss.id, password_hash=bcrypt("changed")))
    raced.refused(409, "password_changed")
    limited = [reset(carol) for _ in range(12)][-1]
    limited.refused(429, "rate_limited")
    assert limited.headers["Retry-After"] == "60"
