"""Requests, the owner's decisions, grants and executions."""

from support import CredentialHost, concurrently, from_now, new_id, new_token
from support.credential_host import operation, operation_digest, operation_on, trail, updates

REQUESTS = "/v1/authorization-requests"


def test_a_host_asks_is_approved_claims_and_completes(alice, agent, host_session):
    wanted = operation()
    request = host_session.pending(wanted)
    assert request == {
        "id": request["id"],
        "authorization_session_id": host_session.id,
        "invocation_id": request["invocation_id"],
        "operation": wanted,
        "operation_digest": operation_digest(wanted),
        "supported_scopes": ["once", "session", "persistent"],
        "state": "pending",
        "version": 1,
        "expires_at": request["expires_at"],
    }
    [message] = [event["data"] for event in alice.events("authorization.requested")]
    assert alice.get(f"/v1/conversations/{host_session.conversation_id}/messages").ok()["items"] == [message]
    assert (message["seq"], message["sender_id"], message["kind"]) == (1, agent.id, "authorization_request")
    assert message["client_message_id"] == f"authorization-{request['id']}"
    assert message["body"] == {"request_id": request["id"], "text": "有待处理授权"}
    assert alice.events("message.created") == []
    host_session.claim(request).refused(409, "authorization_required")

    request = host_session.decide(request).ok()
    assert (request["state"], request["version"], request["scope"]) == ("approved", 2, "once")
    assert agent.get(f"{REQUESTS}/{request['id']}").ok() == {"request": request, "session": host_session.record}
    claim = host_session.claim(request).ok()
    assert (claim["execute"], claim["execution"]["state"]) == (True, "running")
    [grant] = alice.get("/v1/authorization-grants").ok()["items"]
    assert (grant["id"], grant["consumed_by"]) == (claim["execution"]["grant_id"], request["invocation_id"])
    host_session.cancel(request).refused(409, "execution_started")

    done = host_session.complete(request).ok()
    outcome = {"state": "succeeded", "result_code": "ok", "completed_at": done["completed_at"]}
    assert alice.get(f"/v1/authorization-executions/{request['invocation_id']}").ok() == claim["execution"] | outcome
    assert host_session.claim(request).ok() == {"execution": done, "execute": False}
    assert trail(alice, request["id"]) == updates(agent, request["id"]) == ["pending", "approved"]
    assert trail(alice, done["id"]) == ["execution_started", "execution_succeeded"]


def test_a_request_must_be_valid_supported_and_new(org, admin, alice, credential_host, host_session):
    for change in ({"id": "x"}, {"invocation_id": new_token()}):
        host_session.ask(operation(), **change).refused(400, "invalid_operation")
    host_session.ask(operation(display="a\r\nb")).refused(400, "invalid_operation")
    host_session.ask(operation("system.authorize", adapter="native")).refused(403, "host_capability_unavailable")
    plain = CredentialHost(org.agent("plain"), protected_storage="unverified").pair(admin).open_session(alice)
    plain.ask(operation()).refused(403, "host_capability_unavailable")
    plain.connect().refused(400, "invalid_connection")
    plain.ask(operation(), authorization_session_id=host_session.id).refused(403, "authorization_forbidden")

    wanted = operation()
    denied = host_session.decide(host_session.pending(wanted), scope="").ok()
    same = {"id": denied["id"], "invocation_id": denied["invocation_id"]}
    assert host_session.ask(wanted, **same).ok() == denied
    host_session.ask(operation(), **same).refused(409, "request_binding_conflict")
    host_session.ask(wanted, id=denied["id"]).refused(409, "request_binding_conflict")
    credential_host.open_session(alice).ask(wanted, **same).refused(409, "request_binding_conflict")
    host_session.ask(wanted, invocation_id=denied["invocation_id"]).refused(409, "invocation_conflict")
    assert len(alice.events("authorization.requested")) == 1
    assert alice.get("/v1/authorization-grants").ok() == {"items": []}


def test_only_the_owner_decides_and_only_on_what_was_asked(admin, alice, agent, host_session):
    request = host_session.pending(operation("host.operation"))
    host_session.decide(request, by=agent).refused(403, "owner_required")
    host_session.decide(request, by=admin).refused(403, "authorization_forbidden")
    for change in (
        {"scope": "session"},
        {"decision": "deny"},
        {"decision": "maybe", "scope": ""},
        {"decision": "allow", "scope": ""},
        {"operation_digest": new_token()},
        {"approved_scope_digest": new_token()},
        {"authorization_session_id": new_id()},
        {"client_decision_id": "x"},
    ):
        host_session.decide(request, **change).refused(400, "invalid_decision")
    host_session.decide(request, expected_version=2**63 - 1).refused(409, "decision_conflict")

    key = {"client_decision_id": new_id()}
    approved = host_session.decide(request, **key).ok()
    assert host_session.decide(request, **key).ok() == approved
    host_session.decide(request, scope="", **key).refused(409, "decision_conflict")
    host_session.decide(approved, **key).refused(409, "decision_conflict")
    assert len(alice.get("/v1/authorization-grants").ok()["items"]) == 1


def test_of_concurrent_calls_one_decision_wins_and_one_claim_executes(launch, alice, agent, host_session, db):
    second_process = launch()
    request = host_session.pending(operation())
    owners = [alice, alice.on(second_process)] * 4
    decisions = concurrently(lambda owner: host_session.decide(request, "persistent", by=owner), owners)
    assert sorted(reply.status for reply in decisions) == [200] + [409] * 7
    assert db.value("SELECT count(*) FROM authorization_grants") == 1

    claims = concurrently(lambda _: host_session.claim(request).ok(), range(12))
    assert [claim["execute"] for claim in claims].count(True) == 1
    assert all(claim["execution"] == claims[0]["execution"] for claim in claims)


def test_a_standing_grant_approves_without_asking(alice, bob, credential_host, host_session):
    later, of_bob = credential_host.open_session(alice), credential_host.open_session(bob)
    for scope, covered in (("once", []), ("session", [host_session]), ("persistent", [host_session, later])):
        wanted = operation()
        first = host_session.approved(wanted, scope)
        host_session.pending(wanted | {"display": "something else"})
        for session in (host_session, later, of_bob):
            session.owner.new_events()
            request = session.ask(wanted).ok()
            asked = session.owner.new_events("authorization.requested")
            if session in covered:
                assert (request["state"], request["grant_id"], asked) == ("approved", first["grant_id"], [])
                assert session.claim(request).ok()["execute"]
            else:
                assert (request["state"], len(asked)) == ("pending", 1)


def test_revoking_a_grant_stops_what_it_had_approved(admin, alice, agent, host_session):
    wanted = operation()
    request = host_session.approved(wanted, "persistent")
    for caller in (admin, agent):
        caller.post(f"/v1/authorization-grants/{request['grant_id']}/revoke", {}).refused(403, "owner_required")
    assert host_session.revoke_grant(request).ok()["revoked"]
    assert host_session.revoke_grant(request).ok()["revoked"]
    host_session.claim(request).refused(409, "authorization_revoked")
    host_session.pending(wanted)
    assert trail(alice, request["grant_id"]) == updates(alice, request["grant_id"]) == ["grant_revoked"]
    assert updates(agent, request["grant_id"]) == []


def test_cancelling(alice, agent, credential_host, host_session):
    request = host_session.approved(operation())
    path = f"{REQUESTS}/{request['id']}/cancel"
    agent.post(path, {}).refused(403, "untrusted_host")
    alice.post(path, {"reason": "no"}).refused(400, "invalid_authorization")
    cancelled = credential_host.post(path, {}).ok()
    assert host_session.cancel(request).ok() == cancelled == request | {"state": "cancelled", "version": 3}
    assert trail(alice, request["id"]) == ["pending", "approved", "cancelled"]
    host_session.claim(request).refused(409, "authorization_required")

    denied = host_session.decide(host_session.pending(operation()), scope="").ok()
    host_session.cancel(denied).refused(409, "request_terminal")
    host_session.claim(denied).refused(409, "authorization_required")


def test_deadlines_hold_without_the_sweeper(stalled_expiry, alice, host_session, db):
    pending, approved = host_session.pending(operation()), host_session.approved(operation())
    for request in (pending, approved):
        db.amend("authorization_requests", request["id"], expires_at=from_now(seconds=-1))
    host_session.claim(approved).refused(409, "authorization_required")
    host_session.decide(pending).refused(409, "decision_conflict")
    assert trail(alice, pending["id"]) == ["pending"], "the refusal takes the expiry back with it"

    read = alice.get(f"{REQUESTS}/{pending['id']}").ok()["request"]
    assert (read["state"], read["version"]) == ("expired", 2)
    assert db.document("authorization_requests", pending["id"]) == read
    assert trail(alice, pending["id"]) == ["pending", "expired"]


def test_a_disabled_action_also_stops_what_is_under_way(server, host_session):
    pending, approved = host_session.pending(operation()), host_session.approved(operation())
    connection = host_session.connection()
    form = host_session.submitted_form(connection, host_session.approved(operation_on(connection)))

    server.restart(AUTHORIZATION_DISABLED_ACTIONS="file.delete,mail.search, host.operation")
    host_session.ask(operation()).refused(403, "operation_disabled")
    host_session.decide(pending).refused(403, "operation_disabled")
    host_session.claim(approved).refused(409, "authorization_required")
    host_session.claim_form(form).refused(409, "authorization_required")
    host_session.pending(operation("host.operation"))


def test_claim_and_completion_are_bound_to_their_request(alice, host_session):
    request = host_session.approved(operation())
    for change in ({"invocation_id": new_id()}, {"operation_digest": new_token()}, {"runtime_id": "other"}):
        host_session.claim(request, **change).refused(409, "execution_binding_conflict")
    host_session.complete(request).refused(404, "authorization_not_found")
    host_session.claim(request).ok()
    unclaimed = host_session.approved(operation())

    host_session.close().ok()
    host_session.claim(unclaimed).refused(409, "authorization_session_inactive")
    host_session.complete(request, "running").refused(400, "invalid_result")
    host_session.complete(request, result_code="").refused(400, "invalid_result")
    host_session.complete(request, operation_digest=new_token()).refused(403, "execution_binding_conflict")
    host_session.complete(request, "unknown", "unknown").ok()
    failed = host_session.complete(request, "failed", "unavailable").ok()
    assert host_session.complete(request, "failed", "unavailable").ok() == failed
    host_session.complete(request).refused(409, "execution_terminal")
    assert trail(alice, failed["id"]) == ["execution_started", "execution_unknown", "execution_failed"]


def test_a_later_key_cannot_complete_an_earlier_execution(admin, credential_host, host_session):
    request = host_session.approved(operation())
    host_session.claim(request).ok()
    credential_host.pair(admin)
    host_session.complete(request).refused(403, "execution_binding_conflict")


def test_a_claim_that_fails_leaves_its_grant_unused(host_session, db):
    request = host_session.approved(operation())
    with db.failing("events"):
        host_session.claim(request).refused(500, "internal_error")
    assert host_session.claim(request).ok()["execute"]


def test_nobody_else_sees_or_changes_anything(org, admin, outsider, host_session):
    connection = host_session.connection()
    form = host_session.submitted_form(connection, host_session.approved(operation_on(connection)))
    request = host_session.approved(operation())
    host_session.claim(request).ok()
    for stranger in (admin, outsider, org.agent("colleague")):
        for path in (
            f"{REQUESTS}/{request['id']}",
            f"/v1/authorization-executions/{request['invocation_id']}",
            f"/v1/credential-inputs/{form['id']}",
            f"/v1/credential-inputs/{form['id']}/trust",
        ):
            stranger.get(path).refused(403, "authorization_forbidden")
        for path in (f"{REQUESTS}/{request['id']}/cancel", f"/v1/credential-inputs/{form['id']}/cancel"):
            stranger.post(path, {}).refused(403, "authorization_forbidden")
        disconnect = f"/v1/credential-connections/{connection['id']}/disconnect"
        stranger.post(disconnect, {"expected_version": 1}).refused(403, "connection_forbidden")
        for listing in ("authorization-grants", "credential-connections"):
            assert stranger.get(f"/v1/{listing}").ok() == {"items": []}
        assert trail(stranger, request["id"]) == updates(stranger, request["id"]) == []
