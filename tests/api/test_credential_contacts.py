"""Contacts, and owners whose agent belongs to another organisation."""

import pytest
from support import eventually, from_now, new_id
from support.credential_host import operation_on, trail, updates

CONTACTS = "/v1/credential-contacts"


@pytest.fixture
def guest(other_org):
    return other_org.person("guest")


def ask(person, agent):
    return person.post(CONTACTS, {"agent_id": agent.id})


def approve(person, contact, **lifetime):
    expires_at = from_now(**lifetime or {"days": 1})
    return person.post(f"{CONTACTS}/{contact['id']}/approve", {"expires_at": expires_at.isoformat()})


def revoke(person, contact):
    return person.post(f"{CONTACTS}/{contact['id']}/revoke", {})


def test_a_contact_is_asked_for_approved_and_revoked(org, admin, alice, agent, outsider, guest, db):
    contact = ask(guest, agent).ok()
    assert contact["state"] == "pending"
    [listed] = admin.get(CONTACTS).ok()["items"]
    assert listed == contact | {
        "owner_id": guest.id,
        "agent_id": agent.id,
        "agent_org_id": org.id,
        "expires_at": listed["expires_at"],
        "approved_by": None,
        "owner_name": "Guest",
        "owner_org_name": "Globex",
        "agent_name": "Agent",
    }
    assert guest.get(CONTACTS).ok()["items"] == [listed]
    for stranger in (alice, outsider):
        assert stranger.get(CONTACTS).ok()["items"] == []
        approve(stranger, contact).refused(403, "employee_admin_required")
        revoke(stranger, contact).refused(403, "owner_required")
    approve(guest, contact).refused(403, "employee_admin_required")

    for lifetime in ({"seconds": -1}, {"days": 90, "minutes": 1}):
        approve(admin, contact, **lifetime).refused(400, "invalid_expiry")
    path = f"{CONTACTS}/{contact['id']}"
    admin.post(f"{path}/approve", {}).refused(400, "invalid_expiry")
    admin.post(f"{path}/approve", {"expires_at": "2030-02-30T00:00:00Z"}).refused(400, "invalid_authorization")
    admin.post(f"{path}/extend", {}).refused(404, "not_found")
    revoke(admin, {"id": new_id()}).refused(404, "not_found")

    assert approve(admin, contact, days=90).ok() == ask(guest, agent).ok() == contact | {"state": "active"}
    assert db.value("SELECT expires_at FROM credential_contacts") > from_now(days=89)
    db.update("credential_contacts", contact["id"], expires_at=from_now(seconds=-1))
    assert ask(guest, agent).ok() == contact
    assert revoke(guest, contact).ok() == contact | {"state": "revoked"}
    assert ask(guest, agent).ok() == contact
    events = [f"employee_contact_{name}" for name in "requested active requested requested revoked requested".split()]
    assert trail(guest, contact["id"]) == updates(guest, contact["id"]) == events
    assert updates(admin, contact["id"]) == []


def test_who_may_ask_for_whom(org, alice, agent, guest):
    for reply in (agent.get(CONTACTS), ask(agent, agent), revoke(agent, {"id": new_id()})):
        reply.refused(403, "human_required")
    guest.post(CONTACTS, {"agent_id": "A" * 32}).refused(400, "invalid_agent")
    for person, target in ((alice, agent), (guest, alice), (guest, org.agent("gone", deleted_at=from_now()))):
        ask(person, target).refused(400, "foreign_employee_required")

    contacts = [ask(guest, org.agent(f"agent{number}")).ok() for number in range(20)]
    ask(guest, agent).refused(429, "too_many_requests")
    revoke(guest, contacts[0]).ok()
    ask(guest, agent).ok()


def test_an_owner_of_another_organisation_goes_the_whole_road(org, other_org, admin, agent, guest, credential_host, db):
    contact = ask(guest, agent).ok()
    direct = {"kind": "direct", "member_ids": [agent.id]}
    assert guest.post("/v1/conversations", direct).status == 403
    approve(admin, contact).ok()
    session = credential_host.open_session(guest, guest.post("/v1/conversations", direct).created()["id"])

    connection = session.active_connection()
    request = session.approved(operation_on(connection))
    assert session.claim(request).ok()["execute"]
    assert updates(guest, request["id"]) == updates(agent, request["id"]) == ["pending", "approved"]
    for table in ("authorization_sessions", "authorization_grants", "credential_connections", "secure_inputs"):
        assert db.column(f"SELECT DISTINCT org_id FROM {table}") == [other_org.id]
    assert db.column("SELECT DISTINCT org_id FROM authorization_audit WHERE owner_id = %s", guest.id) == [other_org.id]

    unfilled = session.connection()
    form = session.submitted_form(unfilled, session.approved(operation_on(unfilled)))
    trust = guest.get(f"/v1/credential-inputs/{form['id']}/trust").ok()
    assert (trust["org_id"], trust["host_org_id"]) == (other_org.id, org.id)
    db.amend("authorization_requests", request["id"], expires_at=from_now(seconds=-1))
    eventually(lambda: "request_expired" in updates(agent, request["id"]))

    search = {"action": "mail.search", "query": {"from": "bank", "limit": 1}, "lookback_days": 1, "interval_seconds": 60}
    search |= {"connection_id": connection["id"], "expires_at": from_now(days=1).isoformat()}
    first, second = (guest.post("/v1/mail-jobs", search | {"id": new_id()}).ok() for _ in range(2))
    assert credential_host.post("/v1/mail-jobs/claim", {}).ok()["job"]["id"] == first["id"]

    revoke(admin, contact).ok()
    session.claim_form(form).refused(403, "authorization_forbidden")
    assert not credential_host.post("/v1/mail-jobs/claim", {}).ok()["execute"]
    assert updates(guest, second["id"]) == ["mail_job_created", "mail_job_authorization_changed"]
