"""What the sweeper ends, and whom it tells."""

import pytest
from support import eventually, from_now, new_token
from support.calls import dial
from support.credential_host import operation, operation_on, trail, updates


def expiries(db):
    return db.all(
        """SELECT object_id, event, xmin::text AS transaction FROM authorization_audit
           WHERE actor_id IS NULL ORDER BY seq"""
    )


def expired(db, count):
    """Waits for that many expiries, and gives the event of each object."""
    eventually(lambda: len(expiries(db)) >= count)
    return {row["object_id"]: row["event"] for row in expiries(db)}


def form_on_new_connection(session):
    connection = session.connection()
    request = session.approved(operation_on(connection))
    return connection, request, session.submitted_form(connection, request)


def test_a_session_takes_its_requests_and_forms_along_in_one_tick(alice, agent, host_session, db):
    _, request, form = form_on_new_connection(host_session)
    db.amend("authorization_sessions", host_session.id, idle_expires_at=from_now(seconds=-1))

    assert list(expired(db, 3).items()) == [
        (host_session.id, "session_expired"),
        (request["id"], "request_expired"),
        (form["id"], "credential_form_expired"),
    ]
    assert len({row["transaction"] for row in expiries(db)}) == 1
    assert len(db.column("SELECT DISTINCT created_at FROM authorization_audit WHERE actor_id IS NULL")) == 1
    read = alice.get(f"/v1/authorization-requests/{request['id']}").ok()
    assert (read["request"], read["session"]["state"]) == (request | {"state": "expired", "version": 3}, "expired")
    assert db.one("SELECT state, envelope FROM secure_inputs") == {"state": "expired", "envelope": None}
    for member in (alice, agent):
        assert updates(member, form["id"])[-1] == "credential_form_expired"
    assert alice.get("/v1/authorization-audit").ok()["items"][0]["actor_id"] is None
    assert host_session.close().ok()["state"] == "closed"


def test_every_cause_ends_a_session(alice, bob, credential_host, host_session, db):
    lapsed = []
    for cause in ({"expires_at": from_now(seconds=-1)}, {"key_version": 7}, {"config_version": new_token()}):
        lapsed.append(credential_host.open_session(alice))
        db.amend("authorization_sessions", lapsed[-1].id, **cause)
    lapsed.append(credential_host.open_session(alice))
    db.execute("DELETE FROM conversation_members WHERE conversation_id = %s", lapsed[-1].conversation_id)
    lapsed.append(credential_host.open_session(bob))
    db.update("users", bob.id, deleted_at=from_now())

    assert expired(db, len(lapsed)) == {session.id: "session_expired" for session in lapsed}
    host_session.renew().ok()


def test_an_overdue_execution_becomes_unknown_until_the_host_reports(alice, host_session, db):
    overdue, recent = host_session.approved(operation()), host_session.approved(operation())
    for request, minutes in ((recent, -4), (overdue, -5)):
        host_session.claim(request).ok()
        db.amend("authorization_executions", request["invocation_id"], started_at=from_now(minutes=minutes))
    db.amend("authorization_requests", recent["id"], expires_at=from_now(seconds=-1))

    assert expired(db, 2) == {overdue["invocation_id"]: "execution_unknown", recent["id"]: "request_expired"}
    repeat = host_session.claim(overdue).ok()
    assert not repeat["execute"]
    assert repeat["execution"]["state"] == repeat["execution"]["result_code"] == "unknown"
    assert host_session.complete(overdue).ok()["state"] == "succeeded"
    assert host_session.claim(recent).ok()["execution"]["state"] == "running"


def test_every_cause_ends_a_form(host_session, db):
    expected = {form_on_new_connection(host_session)[2]["id"]: ("submitted", True)}
    for cause in (
        lambda: host_session.cancel(request).ok(),
        lambda: host_session.owner_action(connection, "disconnect").ok(),
        lambda: host_session.owner_action(connection, "reauthorize").ok(),
    ):
        connection, request, form = form_on_new_connection(host_session)
        cause()
        expected[form["id"]] = ("expired", False)
    _, _, form = form_on_new_connection(host_session)
    host_session.claim_form(form).ok()
    db.update("secure_inputs", form["id"], expires_at=from_now(seconds=-1))
    expected[form["id"]] = ("failed", False)

    assert list(expired(db, 4).values()) == ["credential_form_expired"] * 4
    rows = db.all("SELECT id, state, envelope FROM secure_inputs")
    assert {row["id"]: (row["state"], row["envelope"] is not None) for row in rows} == expected


@pytest.mark.parametrize("deleted", ["conversation", "agent"])
def test_a_deleted_conversation_does_not_jam_the_sweeper(admin, alice, agent, outsider, host_session, db, deleted):
    request = host_session.approved(operation())
    host_session.claim(request).ok()
    if deleted == "conversation":
        alice.delete(f"/v1/conversations/{host_session.conversation_id}").expect(204)
    else:
        admin.delete(f"/v1/members/{agent.id}").expect(204)
    db.amend("authorization_executions", request["invocation_id"], started_at=from_now(minutes=-6))

    events = ["session_expired", "request_expired", "execution_unknown"]
    assert list(expired(db, 3).values()) == events
    assert trail(alice, host_session.id)[-1] == "session_expired"
    for member in (alice, agent) if deleted == "conversation" else (alice,):
        told = member.events("authorization.updated")
        assert [event["data"]["state"] for event in told] == events
    assert db.column("SELECT DISTINCT conversation_id FROM events") == [None]

    elsewhere = dial(outsider, outsider.org.person("colleague")).created()
    db.update("calls", elsewhere["id"], expires_at=from_now())
    eventually(lambda: db.value("SELECT state FROM calls") == "missed")
