"""Connections, and the forms through which their credentials reach the host."""

import time

from support import concurrently, from_now, new_id, new_token, sha256
from support.credential_host import FORM_MEMBERS, b64, envelope, fields, operation_on, trail, updates


def path(form, action=""):
    return f"/v1/credential-inputs/{form['id']}{action}"


def unsent_form(session, provider="imap"):
    """A new connection, an approved request on it, and the signed form for the two."""
    connection = session.connection(provider)
    request = session.approved(operation_on(connection))
    return connection, request, session.form(connection, request)


def sent_form(session, provider="imap"):
    connection, request, form = unsent_form(session, provider)
    session.send_form(form).ok()
    return connection, request, form


def test_a_credential_reaches_the_host_once(org, alice, agent, credential_host, host_session, db):
    connection = host_session.connection()
    request = host_session.pending(operation_on(connection))
    form = host_session.form(connection, request)
    assert host_session.send_form(form).ok() == host_session.send_form(form).ok() == {"id": form["id"]}
    [message] = [event["data"] for event in alice.events("message.created")]
    assert (message["seq"], message["kind"]) == (2, "secure_input")
    assert message["client_message_id"] == f"secure-{form['id']}"
    shown = {"purpose": form["purpose"], "target": form["target"], "title": "安全连接"}
    assert message["body"] == shown | {"protocol_version": 2, "request_id": form["id"]}
    assert agent.get("/v1/credential-connections").ok()["items"] == [connection | {"state": "auth_pending"}]

    key = {"signing_key": credential_host.key.public, "fingerprint": credential_host.key.fingerprint}
    trust = alice.get(path(form, "/trust")).ok()
    assert trust == key | {
        "authority": "platform_admin_pairing",
        "host_id": credential_host.id,
        "host_org_id": org.id,
        "agent_id": agent.id,
        "owner_id": alice.id,
        "org_id": org.id,
        "key_version": 1,
        "config_version": credential_host.config_version,
        "form_id": form["id"],
    }
    sealed = envelope(ciphertext=b64(bytes(16400)))
    submitted = host_session.submit_form(form, sealed).ok()
    expires_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(form["expires_unix"]))
    assert submitted == form | key | {"broker_verified": True, "state": "submitted", "expires_at": expires_at}
    assert list(trust) == sorted(trust) and list(submitted) == sorted(submitted)
    assert host_session.submit_form(form, sealed).ok() == agent.get(path(form)).ok() == submitted
    host_session.claim_form(form).refused(409, "authorization_required")

    host_session.decide(request).ok()
    claims = concurrently(lambda _: host_session.claim_form(form), range(6))
    assert sorted(reply.status for reply in claims) == [200] + [409] * 5
    assert [reply.json()["envelope"] for reply in claims if reply.status == 200] == [sealed]
    assert db.value("SELECT envelope IS NULL FROM secure_inputs")
    host_session.claim(request).refused(409, "credentials_required")
    host_session.report(connection, "active", form_id=form["id"]).refused(409, "connection_not_validated")

    assert host_session.complete_form(form).ok() == host_session.complete_form(form).ok()
    host_session.complete_form(form, "failed").refused(409, "form_terminal")
    assert host_session.report(connection, "active", form_id=form["id"]).ok() == connection | {"state": "active"}
    assert host_session.claim(request).ok()["execute"]
    states = ["submitted", "consuming", "completed"]
    assert [event["data"]["state"] for event in agent.events("secure_input.updated")] == states
    assert trail(alice, form["id"]) == [f"credential_form_{state}" for state in ["created", *states]]


def test_a_form_is_refused_when_any_signed_member_is_altered(host_session, db):
    _, _, form = unsent_form(host_session)
    looked_up = ("authorization_request_id", "connection_id")
    for member in FORM_MEMBERS:
        value = form[member]
        altered = value + 1 if isinstance(value, int) else ("b" if value[0] == "a" else "a") + value[1:]
        refusal = (404, "authorization_not_found") if member in looked_up else (400, "invalid_credential_form")
        host_session.send_form(form | {member: altered}).refused(*refusal)
    assert db.all("SELECT * FROM secure_inputs") == []


def test_a_well_signed_form_must_agree_with_the_servers_records(bob, credential_host, host_session, db):
    connection, request, _ = unsent_form(host_session)

    def send(connection=connection, request=request, **changes):
        return host_session.send_form(host_session.form(connection, request, **changes))

    identifiers = "org_id agent_id owner_id host_id authorization_session_id invocation_id conversation_id".split()
    for change in [{member: new_id()} for member in identifiers] + [
        {"key_version": 2},
        {"credential_version": 2},
        {"operation_digest": new_token()},
        {"connection_id": host_session.connection()["id"]},
        {"schema": "otp", "schema_digest": sha256(fields("otp", "value"))},
        {"public_key": b64(bytes(31))},
    ]:
        send(**change).refused(400, "invalid_credential_form")
    of_bob = credential_host.open_session(bob).connection()
    revoked = host_session.owner_action(host_session.connection(), "disconnect").ok()
    for target, wanted in (
        (connection, operation_on(connection, "web.login")),
        (connection, operation_on(connection | {"credential_version": 2})),
        (of_bob, operation_on(of_bob)),
        (revoked, operation_on(revoked)),
    ):
        send(target, host_session.pending(wanted)).refused(400, "invalid_credential_form")

    now = int(time.time())
    for expiry in (now, now + 660, 2**63 - 1, -(2**63)):
        send(expires_unix=expiry).refused(400, "invalid_expiry")
    send(title="a\0b").refused(500, "internal_error")
    host_session.cancel(request).ok()
    send().refused(409, "request_terminal")
    assert db.all("SELECT * FROM secure_inputs") == []
    assert db.document("credential_connections", connection["id"]) == connection


def test_the_owner_is_asked_once_per_credential_and_not_without_limit(org, alice, agent, host_session, db):
    connection, request, form = sent_form(host_session)
    retitled = host_session.form(connection, request, **form | {"title": "other"})
    host_session.send_form(retitled).refused(409, "form_binding_conflict")
    second = host_session.form(connection, request, expires_unix=int(time.time()) + 600)
    host_session.send_form(second).refused(409, "connection_auth_in_progress")
    active = host_session.active_connection()
    needless = host_session.form(active, host_session.pending(operation_on(active)))
    host_session.send_form(needless).refused(409, "connection_already_active")

    alice.post(path(form, "/cancel"), {}).ok()
    parties = {"org_id": org.id, "conversation_id": host_session.conversation_id, "agent_id": agent.id}
    others = [db.insert("secure_inputs", id=new_id(), human_id=alice.id, metadata={}, **parties) for _ in range(20)]
    host_session.send_form(second).refused(429, "too_many_requests")
    alice.get(path(others[0])).refused(400, "unsupported_protocol")
    db.update("secure_inputs", others[0]["id"], expires_at=from_now(seconds=-1))
    host_session.send_form(second).ok()


def test_each_action_has_its_caller_and_its_state(alice, agent, host_session, db):
    _, _, form = sent_form(host_session)
    alice.get(path({"id": new_id()})).refused(404, "credential_form_not_found")
    alice.get(path({"id": new_id()}, "/trust")).refused(404, "not_found")
    alice.post(path(form, "/open"), {}).refused(404, "not_found")
    agent.get(path(form, "/trust")).refused(403, "owner_required")
    agent.post(path(form, "/submit"), envelope()).refused(403, "owner_required")
    for sealed in (
        envelope(public_key=b64(bytes(31))),
        envelope(public_key=b64(bytes(32)).rstrip("=")),
        envelope(nonce=b64(bytes(11))),
        envelope(ciphertext=b64(bytes(16))),
        envelope(ciphertext=b64(bytes(16401))),
    ):
        host_session.submit_form(form, sealed).refused(400, "invalid_envelope")
    host_session.claim_form(form).refused(409, "authorization_required")

    # Only the sizes are looked at: zeros seal nothing, and pass.
    host_session.submit_form(form, envelope(ciphertext=b64(bytes(17)))).ok()
    host_session.submit_form(form).refused(409, "form_not_pending")
    for action, body in (("/claim", {}), ("/complete", {"state": "completed"})):
        alice.post(path(form, action), body).refused(403, "host_required")
        agent.post(path(form, action), body).refused(403, "untrusted_host")
    host_session.complete_form(form, "cancelled").refused(400, "invalid_result")
    host_session.complete_form(form).refused(409, "form_terminal")

    assert agent.post(path(form, "/cancel"), {}).ok() == alice.post(path(form, "/cancel"), {}).ok()
    assert db.one("SELECT state, envelope FROM secure_inputs") == {"state": "cancelled", "envelope": None}
    assert trail(alice, form["id"]).count("credential_form_cancelled") == 1
    alice.get(path(form, "/trust")).refused(403, "untrusted_host")


def test_an_envelope_stays_in_once_its_permission_has_gone(stalled_expiry, admin, alice, credential_host, db):
    def submitted():
        session = credential_host.open_session(alice)
        connection, request, form = sent_form(session)
        session.submit_form(form).ok()
        return session, connection, request, form

    session, _, request, form = submitted()
    session.revoke_grant(request).ok()
    session.claim_form(form).refused(409, "authorization_revoked")

    for action in ("reauthorize", "disconnect"):
        session, connection, _, form = submitted()
        session.owner_action(connection, action).ok()
        session.claim_form(form).refused(409, "connection_changed")
        alice.get(path(form, "/trust")).refused(403, "connection_changed")

    session, _, _, form = submitted()
    db.update("secure_inputs", form["id"], metadata=form | {"public_key": b64(bytes(32))})
    for reply in (session.claim_form(form), alice.get(path(form)), alice.get(path(form, "/trust"))):
        reply.refused(403, "untrusted_host")

    session, _, _, form = submitted()
    credential_host.pair(admin)
    for reply in (session.claim_form(form), session.complete_form(form), credential_host.agent.get(path(form))):
        reply.refused(403, "untrusted_host")
    alice.post(path(form, "/cancel"), {}).refused(409, "form_terminal")


def test_a_form_lapses_when_it_is_read(stalled_expiry, alice, credential_host, db):
    for lapse in (
        lambda: db.update("secure_inputs", form["id"], expires_at=from_now(seconds=-1)),
        lambda: db.amend("authorization_sessions", session.id, idle_expires_at=from_now(seconds=-1)),
        lambda: session.cancel(request).ok(),
    ):
        session = credential_host.open_session(alice)
        _, request, form = sent_form(session)
        sealed = envelope()
        session.submit_form(form, sealed).ok()
        lapse()
        session.submit_form(form, sealed).refused(409, "form_not_pending")
        assert trail(alice, form["id"])[-1] == "credential_form_submitted"
        assert alice.get(path(form)).ok()["state"] == "expired"
        assert trail(alice, form["id"])[-1] == "credential_form_expired"
    assert db.column("SELECT envelope FROM secure_inputs") == [None] * 3


def test_a_web_login_may_run_while_its_own_form_is_consumed(alice, host_session):
    connection, request, form = sent_form(host_session, "dalvo-web")
    other = host_session.approved(request["operation"])
    host_session.submit_form(form).ok()
    host_session.claim(request).refused(409, "credentials_required")
    host_session.claim_form(form).ok()
    alice.post(path(form, "/cancel"), {}).refused(409, "form_terminal")
    host_session.claim(other).refused(409, "credentials_required")
    assert host_session.claim(request).ok()["execute"]

    host_session.complete_form(form).ok()
    host_session.report(connection, "active", form_id=form["id"], saved=False).ok()
    host_session.claim(other).refused(409, "credentials_required")
    host_session.report(connection, "active", form_id=form["id"], saved=True).ok()
    assert host_session.claim(other).ok()["execute"]


def test_a_claim_needs_the_owners_own_connection_as_it_was_shown(bob, credential_host, host_session):
    connection = host_session.active_connection()
    of_bob = credential_host.open_session(bob).active_connection()
    for wanted in (
        operation_on(of_bob),
        operation_on(connection, "web.login"),
        operation_on(connection | {"credential_version": 2}),
    ):
        host_session.claim(host_session.approved(wanted)).refused(409, "credentials_required")
    assert host_session.claim(host_session.approved(operation_on(connection, "mail.read"))).ok()["execute"]


def test_a_connection_is_created_once(alice, bob, credential_host, host_session, db):
    for change in ({"id": "x"}, {"alias": " "}, {"alias": "a" * 101}, {"provider": "smtp"}):
        host_session.connect(**change).refused(400, "invalid_connection")
    connection = host_session.connection()
    same = {"id": connection["id"]}
    assert host_session.connect(**same).ok() == connection
    host_session.connect(alias="Home", **same).refused(409, "connection_binding_conflict")
    credential_host.open_session(alice).connect(**same).refused(409, "connection_binding_conflict")

    db.execute("UPDATE credential_connections SET data = data - 'conversation_id'")
    credential_host.open_session(bob).connect(**same).refused(409, "connection_binding_conflict")
    assert host_session.connect(**same).ok() == db.document("credential_connections", connection["id"]) == connection
    assert trail(alice, connection["id"]) == ["connection_created"]


def test_the_life_of_a_connection(alice, agent, host_session, db):
    connection = host_session.active_connection()
    form_id = db.value("SELECT id FROM secure_inputs")
    base = f"/v1/credential-connections/{connection['id']}"
    alice.post(f"{base}/disconnect", {}).refused(409, "connection_version_conflict")
    agent.post(f"{base}/disconnect", {"expected_version": 1}).refused(403, "owner_required")
    agent.post(f"{base}/report", {"expected_version": 1, "state": "disconnected"}).refused(403, "untrusted_host")
    host_session.owner_action(connection, "rename").refused(404, "not_found")
    host_session.report(connection, "revoked").refused(400, "invalid_connection_state")
    host_session.report(connection, "cleanup_confirmed").refused(409, "connection_not_revoked")
    host_session.report(host_session.connection(), "active", form_id=form_id).refused(409, "connection_not_validated")

    assert host_session.report(connection, "disconnected").ok()["credential_version"] == 1
    host_session.report(connection, "active", form_id=form_id, saved=False).ok()
    connection = host_session.report(connection, "disconnected").ok()
    assert connection["credential_version"] == 2
    host_session.report(connection, "active", form_id=form_id).refused(409, "connection_not_validated")
    connection = host_session.owner_action(connection, "reauthorize").ok()
    assert (connection["state"], connection["credential_version"]) == ("reauth_required", 3)

    assert host_session.owner_action(connection, "disconnect").ok()["cleanup_state"] == "pending"
    host_session.owner_action(connection, "reauthorize").refused(409, "connection_revoked")
    host_session.report(connection, "disconnected").refused(409, "connection_revoked")
    cleaned = host_session.report(connection, "cleanup_confirmed").ok()
    assert (cleaned["state"], cleaned["cleanup_state"]) == ("revoked", "confirmed")
    events = "created active disconnected active disconnected reauth_required revoked cleanup_confirmed".split()
    assert updates(alice, connection["id"]) == [f"connection_{event}" for event in events]
    assert updates(agent, connection["id"]) == ["connection_created"]


def test_a_completed_form_does_not_revive_a_revoked_connection(host_session, db):
    connection = host_session.owner_action(host_session.active_connection(), "disconnect").ok()
    form_id = db.value("SELECT id FROM secure_inputs")
    host_session.report(connection, "active", form_id=form_id).refused(409, "connection_not_validated")
