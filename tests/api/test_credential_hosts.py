"""Pairing, the signature of a host's requests, and the sessions that it opens."""

import json
import time
from datetime import timedelta

from support import CredentialHost, from_now, new_id, new_token, parse_time, sha256
from support.credential_host import CAPABILITIES, SigningKey, b64, operation, trail, updates

SESSIONS = "/v1/authorization-sessions"


def test_pairing_is_for_the_agents_own_administrator(org, admin, alice, agent, outsider, db):
    host = CredentialHost(agent)
    path = f"/v1/credential-hosts/{host.id}"
    for caller in (alice, org.agent("boss", role="admin")):
        caller.put(path, content="not even JSON").refused(403, "human_admin_required", "授权状态不可用，请刷新后重试")
    outsider.put(path, host.pairing()).refused(403, "authorization_forbidden")
    for agent_id in (alice.id, agent.id + "\0", org.agent("gone", deleted_at=from_now()).id):
        admin.put(path, host.pairing(agent_id=agent_id)).refused(403, "authorization_forbidden")
    for change in (
        {"fingerprint": host.key.fingerprint.upper()},
        {"signing_key": host.key.public.rstrip("=")},
        {"signing_key": b64(bytes(33)), "fingerprint": sha256(bytes(33))},
        {"name": "\u3000 "},
        {"name": "名" * 67},
        {"config_version": new_token()[1:]},
        {"capabilities": CAPABILITIES | {"local_presence_required": False}},
    ):
        admin.put(path, host.pairing(**change)).refused(400, "invalid_host")
    admin.put("/v1/credential-hosts/laptop", host.pairing()).refused(400, "invalid_host")
    assert db.all("SELECT * FROM credential_hosts") == []

    expected = host.pairing(id=host.id, org_id=org.id, key_version=1, revoked=False)
    del expected["expected_version"]
    assert admin.put(path, host.pairing()).ok() == expected
    admin.put(path, host.pairing()).refused(409, "host_version_conflict")
    taken_over = host.pairing(agent_id=org.agent("other").id, expected_version=1)
    admin.put(path, taken_over).refused(403, "authorization_forbidden")
    assert trail(admin, host.id) == updates(admin, host.id) == ["host_paired"]
    assert updates(agent, host.id) == []


def test_an_agent_has_one_host_until_it_is_revoked(org, admin, alice, agent, outsider, credential_host):
    first, second = credential_host, CredentialHost(agent)
    admin.put(f"/v1/credential-hosts/{second.id}", second.pairing()).refused(409, "active_host_exists")
    first.revoke(alice).refused(403, "human_admin_required")
    first.revoke(outsider).refused(403, "authorization_forbidden")
    second.revoke(admin).refused(404, "authorization_not_found")
    admin.post(f"/v1/credential-hosts/{first.id}/revoke", {"expected_version": 2}).refused(409, "host_version_conflict")

    revoked = first.revoke(admin).ok()
    assert (revoked["revoked"], revoked["key_version"]) == (True, 1)
    first.post(SESSIONS, {}).refused(403, "untrusted_host")
    second.pair(admin)
    admin.put(f"/v1/credential-hosts/{first.id}", first.pairing()).refused(409, "active_host_exists")

    colleague = CredentialHost(org.agent("colleague")).pair(admin)
    for caller, hosts in ((agent, [first, second]), (alice, [first, second, colleague]), (outsider, [])):
        listed = caller.get("/v1/credential-hosts").ok()["items"]
        assert [host["id"] for host in listed] == sorted(host.id for host in hosts)


def test_pairing_again_cuts_off_all_that_was_bound_to_the_old_key(admin, alice, credential_host, host_session, db):
    connection = host_session.connection()
    wanted = operation()
    host_session.approved(wanted, "persistent")
    jobs = {state: new_id() for state in ("active", "cancelled")}
    for state, job_id in jobs.items():
        job = {"state": state, "revision": 1}
        db.insert("mail_jobs", id=job_id, owner_id=alice.id, host_id=credential_host.id, data=job)

    assert credential_host.pair(admin).key_version == 2
    assert db.document("authorization_sessions", host_session.id) == host_session.record | {"state": "closed"}
    cut_off = {"state": "revoked", "cleanup_state": "pending", "provider_revocation": "unavailable"}
    assert db.document("credential_connections", connection["id"]) == connection | cut_off
    assert [db.document("mail_jobs", job_id) for job_id in jobs.values()] == [
        {"state": "paused", "reason": "authorization_changed", "revision": 2},
        {"state": "cancelled", "revision": 1},
    ]
    assert trail(alice, host_session.id) == ["session_started"]

    host_session.ask(wanted).refused(409, "authorization_session_inactive")
    credential_host.post(f"{SESSIONS}/{host_session.id}/close", {}).refused(403, "untrusted_host")
    assert credential_host.open_session(alice).ask(wanted).ok()["state"] == "pending"
    host_session.report(connection, "disconnected").refused(403, "untrusted_host")
    assert host_session.report(connection, "cleanup_confirmed").ok()["cleanup_state"] == "confirmed"


def test_a_request_is_refused_when_anything_signed_is_altered(org, admin, alice, agent, credential_host, db):
    host = credential_host
    body = host.session_body(org.conversation(alice, agent, kind="direct"))
    good = host.headers(SESSIONS, body)
    altered = {
        "label": "parlivox/credentialform/v2",
        "org_id": new_id(),
        "agent_id": new_id(),
        "host_id": new_id(),
        "key_version": 2,
        "method": "PUT",
        "path": SESSIONS + "/",
        "body": sha256("{}"),
    }
    forged = [host.headers(SESSIONS, body, **{field: value}) for field, value in altered.items()]
    forged += [good | {name: None} for name in good]
    forged += [good | {"X-Credential-Key-Version": version} for version in ("0", "2", "1x")]
    forged.append(good | {"X-Credential-Signature": SigningKey().sign(b"")})
    forged.append(CredentialHost(org.agent("colleague")).pair(admin).headers(SESSIONS, body))
    for headers in forged:
        agent.post(SESSIONS, body, headers=headers).refused(403, "untrusted_host")
    agent.post(SESSIONS, body | {"thread_id": "other"}, headers=good).refused(403, "untrusted_host")
    alice.post(SESSIONS, body, headers=good).refused(403, "host_required")
    assert db.all("SELECT * FROM authorization_sessions") == []


def test_the_handler_sees_what_was_signed_however_it_is_spelled(org, alice, agent, credential_host):
    body = credential_host.session_body(org.conversation(alice, agent, kind="direct"), thread_id="<线程>\u2028/\ufffd")
    headers = credential_host.headers(SESSIONS, body) | {"X-Credential-Key-Version": "01"}
    respelled = json.dumps(dict(reversed(body.items())), indent=2).replace("\\ufffd", "\\ud800")
    smuggled = '{"thread_id": "smuggled",' + respelled[1:]
    session = agent.post("/v1/authorization%2Dsessions?x=1", content=smuggled, headers=headers).ok()
    assert session["thread_id"] == body["thread_id"]


def test_bodies_are_read_strictly(admin, alice, credential_host, host_session):
    close = f"{SESSIONS}/{host_session.id}/close"
    for content in (
        "",
        "[]",
        "{} {}",
        '{"x": 1}',
        '{"issued_at": 1.0}',
        '{"issued_at": "1"}',
        "{}".ljust(32769),
        "{}".ljust(2 << 20),
    ):
        alice.post(close, content=content).refused(400, "invalid_authorization")
    nested = credential_host.pairing(capabilities=CAPABILITIES | {"x": 1})
    admin.put(f"/v1/credential-hosts/{credential_host.id}", nested).refused(400, "invalid_authorization")
    for content in ("null", "{}".ljust(32768)):
        alice.post(close, content=content).ok()


def test_an_identifier_with_a_tail_names_nothing(alice, host_session):
    in_body = host_session.ask(operation(), authorization_session_id=host_session.id + "\0")
    in_body.refused(404, "authorization_not_found")
    for tail in ("%00", "%ff"):
        alice.post(f"{SESSIONS}/{host_session.id}{tail}/close", {}).refused(404, "authorization_not_found")


def test_a_session_needs_a_private_conversation_with_a_person(org, alice, bob, agent, credential_host):
    def create(conversation_id, **changes):
        return credential_host.post(SESSIONS, credential_host.session_body(conversation_id, **changes))

    direct = org.conversation(alice, agent, kind="direct")
    for change in ({"id": "x"}, {"task_id": "A" * 32}, {"thread_id": " "}, {"runtime_id": "r" * 201}):
        create(direct, **change).refused(400, "invalid_session")
    for foreign in (org.conversation(alice, bob, kind="direct"), direct + "\0"):
        create(foreign).refused(403, "authorization_forbidden")
    for unfit in (
        org.conversation(alice, agent),
        org.conversation(alice, bob, agent, kind="direct"),
        org.conversation(org.agent("peer"), agent, kind="direct"),
        org.conversation(org.person("gone", deleted_at=from_now()), agent, kind="direct"),
    ):
        create(unfit).refused(403, "private_owner_conversation_required")


def test_a_session_is_created_once_and_closed_for_good(org, admin, alice, agent, outsider, credential_host):
    body = credential_host.session_body(org.conversation(alice, agent, kind="direct"))
    session = credential_host.post(SESSIONS, body).ok()
    bound = {"owner_id": alice.id, "device_id": "host", "instance_id": agent.instance_id, "state": "active"}
    assert session == session | body | bound
    created = parse_time(session["created_at"])
    assert parse_time(session["expires_at"]) - created == timedelta(hours=24)
    assert parse_time(session["idle_expires_at"]) - created == timedelta(minutes=30)
    for change in ({"task_id": new_id()}, {"thread_id": "other"}, {"runtime_id": "other"}):
        credential_host.post(SESSIONS, body | change).refused(409, "session_binding_conflict")
    for caller, expected in ((alice, [session]), (agent, [session]), (admin, []), (outsider, [])):
        assert caller.get(SESSIONS).ok() == {"items": expected}

    path = f"{SESSIONS}/{session['id']}"
    alice.post(f"{path}/open", {}).refused(404, "not_found")
    agent.post(f"{path}/close", {}).refused(403, "untrusted_host")
    for stranger in (admin, outsider):
        stranger.post(f"{path}/close", {}).refused(403, "authorization_forbidden")
    closed = credential_host.post(f"{path}/close", {}).ok()
    assert credential_host.post(SESSIONS, body).ok() == closed == session | {"state": "closed"}
    assert trail(alice, session["id"]) == updates(agent, session["id"]) == ["session_started", "session_closed"]


def test_renewal_moves_only_the_idle_deadline(alice, host_session):
    now = int(time.time())
    for change in [{"runtime_id": "other"}] + [{"issued_at": at} for at in (now - 61, now + 120, -(2**63), 2**63 - 1)]:
        host_session.renew(**change).refused(403, "session_binding_conflict")
    by_owner = alice.post(f"{SESSIONS}/{host_session.id}/renew", {"runtime_id": "runtime", "issued_at": now})
    by_owner.refused(403, "session_binding_conflict")

    renewed = host_session.renew(issued_at=now + 60).ok()
    assert parse_time(renewed["idle_expires_at"]) > parse_time(host_session.record["idle_expires_at"])
    assert alice.get(SESSIONS).ok()["items"] == [host_session.record | {"idle_expires_at": renewed["idle_expires_at"]}]
    assert trail(alice, host_session.id) == ["session_started"]


def test_a_session_stops_working_without_the_sweeper(stalled_expiry, alice, agent, credential_host, db):
    past = from_now(seconds=-1)
    for lapse in ({"expires_at": past}, {"idle_expires_at": past}, {"config_version": new_token()}):
        session = credential_host.open_session(alice)
        db.amend("authorization_sessions", session.id, **lapse)
        session.renew().refused(409, "authorization_session_inactive")

    for restart in ({"instance_id": new_id()}, {"device_id": "elsewhere"}):
        session = credential_host.open_session(alice)
        db.amend("authorization_sessions", session.id, **restart)
        session.ask(operation()).refused(403, "authorization_runtime_changed")

    session = credential_host.open_session(alice)
    db.update("users", alice.id, deleted_at=past)
    session.renew().refused(403, "authorization_forbidden")
