"""The management audit trail: changes, refusals, and its permanence."""

import re

import psycopg
import pytest

from support import eventually, from_now, new_id

ROBOT = {"username": "robot", "display_name": "Robot", "kind": "agent"}


def trail(db):
    return db.all("SELECT * FROM management_audit ORDER BY id")


def test_a_creation_is_recorded_with_its_actor_request_and_authority(db, org, admin):
    robot = admin.post("/v1/members", ROBOT).created()["user"]

    [row] = trail(db)
    assert re.fullmatch("[0-9a-f]{32}", row["request_id"])
    assert (row["action"], row["outcome"]) == ("employee.created", "succeeded")
    assert (row["org_id"], row["actor_id"], row["target_id"]) == (org.id, admin.id, robot["id"])
    assert row["details"] == {
        "kind": "agent",
        "old_role": None,
        "role": "member",
        "old_manager_id": None,
        "manager_id": admin.id,
        "source_agent_id": None,
        "old_tier": "business",
        "tier": "business",
        "reason": "",
        "authorization_id": f"organization_admin:{admin.id}",
    }


def test_changes_of_the_watched_tables_are_recorded(db, org, other_org, admin, alice, agent):
    request = {"created_by": admin.id, "request_id": "r", "expires_at": from_now(days=1)}
    grant = org.grant(agent, admin, "audit.read")
    db.update("management_grants", grant, revoked_at=from_now())
    db.insert("management_hosts", id="rack", node_id=agent.id, created_by=admin.id, reason="why")
    db.insert("management_host_members", user_id=agent.id, host_id="rack", bound_by=admin.id, reason="why")
    order = {
        "org_id": org.id,
        "assignee_id": agent.id,
        "action": "task",
        "instruction": "confidential",
        "reason": "why",
    }
    db.insert("management_orders", id="order", request_hash="h", status="pending", **order, **request)
    db.update("management_orders", "order", status="approved", version=2)
    loan = {"source_agent_id": agent.id, "source_org_id": org.id, "target_org_id": other_org.id, "lifetime_hours": 1}
    db.insert("agent_assignments", id="loan", **loan, **request)
    db.update("users", alice.id, role="admin")
    db.update("users", alice.id, deleted_at=from_now())
    for change in [
        {"display_name": "New"},
        {"manager_id": admin.id},
        {"tier": "operations"},
        {"deleted_at": from_now()},
    ]:
        db.update("users", agent.id, **change)

    rows = trail(db)
    assert [(row["action"], row["target_id"], row["org_id"], row["host_id"]) for row in rows] == [
        ("employee.created", agent.id, org.id, ""),
        ("management_grants.insert", grant, org.id, ""),
        ("management_grants.update", grant, org.id, ""),
        ("management_hosts.insert", "rack", "", "rack"),
        ("management_host_members.insert", agent.id, org.id, "rack"),
        ("management_orders.insert", "order", org.id, ""),
        ("management_orders.update", "order", org.id, ""),
        ("agent_assignments.insert", "loan", org.id, ""),
        ("member.role_changed", alice.id, org.id, ""),
        ("employee.manager_changed", agent.id, org.id, "rack"),
        ("employee.tier_changed", agent.id, org.id, "rack"),
        ("employee.destroyed", agent.id, org.id, "rack"),
    ]
    assert all(row["actor_id"] == "system" and re.fullmatch(r"transaction:\d+", row["request_id"]) for row in rows)
    assert "confidential" not in str(rows)
    assert db.column("SELECT status FROM management_order_reports ORDER BY version") == ["pending", "approved"]


def test_records_are_append_only(db):
    for table in ["management_audit", "management_order_reports"]:
        for statement in [f"UPDATE {table} SET actor_id = ''", f"DELETE FROM {table}", f"TRUNCATE {table}"]:
            with pytest.raises(psycopg.Error, match="audit records are append only"):
                db.execute(statement)


def test_refusals_and_failures_are_recorded_before_the_answer(server, db, org, other_org, admin, alice):
    managed = "/v1/management/organizations/{org_id}/members"
    with db.failing("users"):
        for caller, path, status, route, code, target in [
            (alice, "/v1/members", 403, "POST /v1/members", "forbidden", ""),
            (alice, "/v1/%6dembers", 403, "POST /v1/members", "forbidden", ""),
            (alice, managed.format(org_id=other_org.id), 403, f"POST {managed}", "management_forbidden", other_org.id),
            (alice, "/v1/management/nowhere", 404, "management.request", "", ""),
            (alice, "/v1/agent-assignments-nowhere", 404, "management.request", "", ""),
            (admin, "/v1/members", 500, "POST /v1/members", "internal_error", ""),
        ]:
            before = len(trail(db))
            caller.post(path, ROBOT).expect(status)

            [row] = trail(db)[before:]
            outcome = "failed" if status == 500 else "rejected"
            assert (row["action"], row["outcome"]) == (f"request.{outcome}", outcome)
            assert (row["org_id"], row["actor_id"]) == (org.id, caller.id)
            assert row["details"] == {
                "http_status": status,
                "route": route,
                "error_code": code,
                "target_org_id": target,
            }

    # The failure is in the log too, under the identifier that its record carries.
    [logged] = server.logs("request failed")
    assert [logged[key] for key in ("route", "error_type", "request_id")] == [
        "POST /v1/members",
        "pg::Error(P0001)",
        row["request_id"],
    ]


def test_other_refusals_are_not_recorded(db, anonymous, alice):
    anonymous.post("/v1/members", ROBOT).expect(401)
    alice.get("/v1/members/x/nowhere").expect(404)
    alice.post("/v1/membership").expect(404)
    assert trail(db) == []


def withheld(reply):
    reply.refused(503, "audit_unavailable", "审计记录暂时无法保存，请稍后重试")
    assert reply.headers["Retry-After"] == "5"


def test_a_refusal_that_cannot_be_recorded_is_withheld(server, db, admin, alice):
    with db.failing("management_audit"):
        withheld(alice.post("/v1/members", ROBOT))
        admin.post("/v1/members", ROBOT | {"kind": "human", "password": new_id()}).created()
    [logged] = server.logs("request failed")  # a fault, which no condition of the database explains
    assert [logged[key] for key in ("route", "error_type")] == ["POST /v1/members", "pg::Error(P0001)"]
    with db.lock():  # nor can the database write it in time, whatever the cause
        withheld(alice.post("/v1/members", ROBOT))
    alice.post("/v1/presence").ok()
    assert trail(db) == []


def test_an_outage_that_the_handler_met_is_recorded_as_answered(server, db, admin):
    with db.failing("users", sqlstate="53100"):
        reply = admin.post("/v1/members", ROBOT)
    reply.refused(503, "database_unavailable")
    assert reply.headers["Retry-After"] == "5"

    [row] = trail(db)
    assert (row["action"], row["outcome"], row["actor_id"]) == ("request.failed", "failed", admin.id)
    assert row["details"] == {
        "http_status": 503,
        "route": "POST /v1/members",
        "error_code": "database_unavailable",
        "target_org_id": "",
    }
    assert server.logs("request failed") == []


def test_hanging_up_does_not_escape_the_record(server, db, alice):
    with db.lock():
        sweeper = eventually(db.lock_waiters)
        connection = server.raw().send_head("POST", "/v1/members", alice.headers)
        eventually(lambda: db.lock_waiters() > sweeper)
        connection.close()
        server.client().get("/healthz").ok()
    assert [row["action"] for row in eventually(lambda: trail(db))] == ["request.rejected"]


def test_no_path_keeps_a_refusal_out_of_the_trail(db, alice):
    alice.delete("/v1/members/a%00%FF").refused(403, "forbidden")
    assert db.value("SELECT target_id FROM management_audit WHERE action = 'request.rejected'") == "a%00%FF"
