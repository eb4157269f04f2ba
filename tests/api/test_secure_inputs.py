"""Secure inputs, with a broker that builds what it signs by itself."""

import json

import pytest

from support import CredentialHost, concurrently, from_now, new_id
from support.chat import history
from support.credential_host import SigningKey, envelope, operation_on


class Broker:
    def __init__(self, agent, conversation):
        self.agent, self.conversation = agent, conversation
        self.key = SigningKey()

    def register(self, admin):
        return admin.put(f"/v1/secure-input-brokers/{self.agent.id}", {"signing_key": self.key.public})

    def _sign(self, label, **members):
        document = {"domain": f"parlivox/{label}/v1", "org_id": self.agent.org.id, "agent_id": self.agent.id} | members
        text = json.dumps(document, separators=(",", ":"), ensure_ascii=False).replace("<", "\\u003c")
        return self.key.sign(text.encode())

    def form(self, **changes):
        form = {
            "id": new_id(), "conversation_id": self.conversation, "title": "验证码 <1", "target": "bank",
            "purpose": "login", "public_key": SigningKey().public, "signature": "",
        } | changes
        return form | {"signature": self._sign("broker-form-create", request=form)}

    def create(self, form):
        return self.agent.post("/v1/secure-inputs", form)

    def open(self):
        return self.create(self.form()).created()

    def signed(self, form, action, state=""):
        signature = self._sign("broker-form-action", id=form["id"], action=action, state=state)
        return {"signature": signature} | ({"state": state} if state else {})


def act(member, form, action, body):
    return member.post(f"/v1/secure-inputs/{form['id']}/{action}", body)


def read(member, form):
    return member.get(f"/v1/secure-inputs/{form['id']}")


@pytest.fixture
def broker(org, admin, alice, agent):
    broker = Broker(agent, org.conversation(alice, agent, kind="direct"))
    broker.register(admin).ok()
    return broker


def test_the_envelope_leaves_once(broker, alice, bob, agent, outsider, db):
    form, sealed = broker.open(), envelope()
    assert broker.create(form).ok() == form
    [announcement] = history(alice, broker.conversation)
    assert announcement["body"] == {"request_id": form["id"], "title": "验证码 <1", "target": "bank", "purpose": "login"}
    for stranger in (bob, outsider):
        read(stranger, form).refused(403, "forbidden")

    claim = broker.signed(form, "claim")
    act(agent, form, "claim", claim).refused(409, "not_submitted")
    act(agent, form, "submit", sealed).refused(403, "human_required")
    act(alice, form, "submit", envelope(nonce="AAAA")).refused(400, "invalid_envelope")
    assert act(alice, form, "submit", sealed).ok() == act(alice, form, "submit", sealed).ok() == read(agent, form).ok()
    act(alice, form, "submit", envelope()).refused(409, "not_pending")

    act(alice, form, "claim", claim).refused(403, "agent_required")
    act(agent, form, "claim", broker.signed(form, "complete")).refused(403, "untrusted_secure_broker")
    replies = concurrently(lambda body: act(agent, form, "claim", body), [claim] * 5)
    assert [reply.json()["envelope"] for reply in replies if reply.status == 200] == [sealed]
    assert db.value("SELECT envelope IS NULL FROM secure_inputs")

    act(alice, form, "cancel", {}).refused(409, "invalid_state")
    failed = broker.signed(form, "complete", "failed")
    act(agent, form, "complete", failed | {"state": "completed"}).refused(403, "untrusted_secure_broker")
    act(agent, form, "complete", failed).ok()
    act(agent, form, "complete", broker.signed(form, "complete", "completed")).refused(409, "invalid_state")
    states = [event["data"]["state"] for event in alice.events("secure_input.updated")]
    assert states == ["submitted", "submitted", "consuming", "failed"]


def test_refused_forms(broker, org, alice, bob, agent, db):
    first = broker.open()
    for form, status, code in [
        (broker.form(title=" "), 400, "invalid_secure_input"),
        (broker.form() | {"target": "elsewhere"}, 403, "untrusted_secure_broker"),
        (broker.form(conversation_id=org.conversation(alice, bob)), 403, "forbidden"),
        (broker.form(conversation_id=org.conversation(alice, agent)), 403, "direct_human_required"),
        (broker.form(id=first["id"]), 409, "request_conflict"),
    ]:
        broker.create(form).refused(status, code)

    # Cancelling needs no signature: its body is empty, and a signature in it is refused.
    cancelled = broker.open()
    act(agent, cancelled, "cancel", broker.signed(cancelled, "claim")).refused(400, "invalid_json")
    assert act(agent, cancelled, "cancel", {}).ok()["state"] == "cancelled"

    for _ in range(19):
        broker.open()
    broker.create(broker.form()).refused(429, "too_many_requests")
    db.update("secure_inputs", first["id"], expires_at=from_now(seconds=-1))
    assert read(alice, first).ok()["state"] == "expired"
    broker.open()


def test_a_new_key_cancels_open_forms_of_both_kinds(broker, admin, alice, agent, outsider, db):
    form = broker.open()
    session = CredentialHost(agent).pair(admin).open_session(alice, broker.conversation)
    connection = session.connection()
    credential_form = session.submitted_form(connection, session.approved(operation_on(connection)))
    read(alice, credential_form).refused(400, "unsupported_protocol")
    alice.get(f"/v1/credential-inputs/{form['id']}").refused(400, "unsupported_protocol")

    broker.register(admin).ok()
    assert read(alice, form).ok()["state"] == "pending"
    broker.key = SigningKey()
    broker.register(agent).refused(403, "forbidden")
    broker.register(outsider).refused(404, "not_found")
    broker.register(admin).ok()
    assert db.all("SELECT DISTINCT state, envelope FROM secure_inputs") == [{"state": "cancelled", "envelope": None}]
    read(alice, form).refused(403, "untrusted_secure_broker")
    assert "broker_verified" not in act(alice, form, "cancel", {}).ok()

    later = broker.open()
    assert admin.delete(f"/v1/secure-input-brokers/{agent.id}").ok() == {"registered": False}
    assert alice.events("secure_input.updated")[-1]["data"] == {"id": later["id"], "state": "cancelled"}
    broker.create(broker.form()).refused(403, "untrusted_secure_broker")
