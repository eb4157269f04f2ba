"""A credential host, written from docs/credential-protocol.md alone: it shares no code with the server.

    host = CredentialHost(agent).pair(admin)
    session = host.open_session(alice)
    request = session.approved(operation())
    session.claim(request).ok()
    connection = session.active_connection()

Methods named after a call give its Reply; those named after a result (open_session, pending, approved, connection,
active_connection) insist on success and give the record. Keyword arguments replace members of the body.
"""

import base64
import json
import os
import time
from urllib.parse import unquote, urlsplit

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from .values import new_id, new_token, sha256

CAPABILITIES = {
    "protocol_version": 1,
    "platform": "linux",
    "supported_scopes": ["once", "session", "persistent"],
    "credential_transport": True,
    "protected_storage": "isolated-account",
    "file_operation_enforcement": "protected-service-only",
    "host_approval": True,
    "native_auth_types": [],
    "local_presence_required": True,
}

FORM_MEMBERS = """protocol_version id org_id agent_id owner_id host_id key_version authorization_session_id
    authorization_request_id invocation_id operation_digest conversation_id connection_id credential_version schema
    schema_digest title target purpose public_key expires_unix""".split()


def b64(data):
    return base64.b64encode(data).decode()


def fields(*values):
    encoded = [str(value).encode() for value in values]
    return b"".join(b"%d:%s" % (len(value), value) for value in encoded)


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.translate({ord(char): f"\\u{ord(char):04x}" for char in "<>&\u2028\u2029"})


def envelope(**changes):
    """Random bytes of the right sizes: the server never opens an envelope."""
    sizes = {"public_key": 32, "nonce": 12, "ciphertext": 48}
    return {name: b64(os.urandom(size)) for name, size in sizes.items()} | changes


def operation(action="file.delete", **changes):
    """An operation on a resource of its own."""
    return {
        "adapter": action.split(".")[0],
        "action": action,
        "resource": new_id(),
        "resource_version": new_token(),
        "constraints_digest": new_token(),
        "display": "删除 <报告> & 附件",
    } | changes


def operation_on(connection, action=None):
    """An operation on the connection's present credential."""
    action = action or {"imap": "mail.search", "dalvo-web": "web.login"}[connection["provider"]]
    version = sha256(fields(connection["id"], connection["credential_version"]))
    return operation(action, resource=connection["id"], resource_version=version)


def operation_digest(operation):
    members = ("adapter", "action", "resource", "resource_version", "constraints_digest", "display")
    return sha256(fields(*(operation[member] for member in members)))


def trail(owner, object_id):
    """The events that the owner's audit trail has about an object, oldest first."""
    rows = owner.get("/v1/authorization-audit").ok()["items"]
    return [row["event"] for row in reversed(rows) if row["object_id"] == object_id]


def updates(member, object_id):
    """The same, as far as it was announced to this member."""
    changes = [event["data"] for event in member.events("authorization.updated")]
    return [change["state"] for change in changes if change["id"] == object_id]


class SigningKey:
    def __init__(self):
        self._key = Ed25519PrivateKey.generate()
        public = self._key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.public = b64(public)
        self.fingerprint = sha256(public)

    def sign(self, message):
        return b64(self._key.sign(message))


class CredentialHost:
    def __init__(self, agent, **capabilities):
        self.agent = agent
        self.id = new_id()
        self.key = SigningKey()
        self.key_version = 0
        self.config_version = new_token()
        self.capabilities = CAPABILITIES | capabilities

    def pairing(self, **changes):
        """The body with which an administrator pairs this host."""
        return {
            "agent_id": self.agent.id,
            "name": "Workstation",
            "signing_key": self.key.public,
            "fingerprint": self.key.fingerprint,
            "config_version": self.config_version,
            "capabilities": self.capabilities,
            "expected_version": self.key_version,
        } | changes

    def pair(self, admin):
        """Pairs, or pairs again, with a fresh key."""
        self.key = SigningKey()
        self.key_version = admin.put(f"/v1/credential-hosts/{self.id}", self.pairing()).ok()["key_version"]
        return self

    def revoke(self, admin):
        return admin.post(f"/v1/credential-hosts/{self.id}/revoke", {"expected_version": self.key_version})

    def headers(self, target, value, /, **altered):
        """The headers of a signed POST. `altered` replaces signed fields by name."""
        signed = {
            "label": "parlivox/host-request-sign/v1",
            "org_id": self.agent.org.id,
            "agent_id": self.agent.id,
            "host_id": self.id,
            "key_version": self.key_version,
            "method": "POST",
            "path": unquote(urlsplit(target).path),
            "body": sha256(canonical(value)),
        } | altered
        return {
            "X-Credential-Host": self.id,
            "X-Credential-Key-Version": str(self.key_version),
            "X-Credential-Signature": self.key.sign(fields(*signed.values())),
        }

    def post(self, target, body):
        return self.agent.post(target, content=json.dumps(body), headers=self.headers(target, body))

    def session_body(self, conversation_id, /, **changes):
        ids = {"id": new_id(), "conversation_id": conversation_id, "task_id": new_id()}
        return ids | {"thread_id": "thread", "runtime_id": "runtime"} | changes

    def open_session(self, owner, conversation_id=None):
        """A session with this owner, by default in a direct conversation that is seeded for it."""
        conversation_id = conversation_id or owner.org.conversation(owner, self.agent, kind="direct")
        record = self.post("/v1/authorization-sessions", self.session_body(conversation_id)).ok()
        return HostSession(self, owner, record)


class HostSession:
    """What a host and an owner do inside one session."""

    def __init__(self, host, owner, record):
        self.host = host
        self.owner = owner
        self.record = record
        self.id = record["id"]
        self.conversation_id = record["conversation_id"]

    def renew(self, **changes):
        body = {"runtime_id": self.record["runtime_id"], "issued_at": int(time.time())} | changes
        return self.host.post(f"/v1/authorization-sessions/{self.id}/renew", body)

    def close(self):
        return self.owner.post(f"/v1/authorization-sessions/{self.id}/close", {})

    def ask(self, operation, **changes):
        body = {"id": new_id(), "authorization_session_id": self.id, "invocation_id": new_id(), "operation": operation}
        return self.host.post("/v1/authorization-requests", body | changes)

    def decide(self, request, scope="once", by=None, **changes):
        """The owner allows with this scope, or denies when it is empty."""
        body = {
            "expected_version": request["version"],
            "operation_digest": operation_digest(request["operation"]),
            "approved_scope_digest": operation_digest(request["operation"]),
            "authorization_session_id": self.id,
            "decision": "allow" if scope else "deny",
            "scope": scope,
            "client_decision_id": new_id(),
        }
        return (by or self.owner).post(f"/v1/authorization-requests/{request['id']}/decision", body | changes)

    def pending(self, operation):
        request = self.ask(operation).ok()
        assert request["state"] == "pending"
        return request

    def approved(self, operation, scope="once"):
        return self.decide(self.pending(operation), scope).ok()

    def cancel(self, request):
        return self.owner.post(f"/v1/authorization-requests/{request['id']}/cancel", {})

    def revoke_grant(self, request):
        return self.owner.post(f"/v1/authorization-grants/{request['grant_id']}/revoke", {})

    def claim(self, request, **changes):
        body = {
            "request_id": request["id"],
            "invocation_id": request["invocation_id"],
            "operation_digest": request["operation_digest"],
            "runtime_id": self.record["runtime_id"],
        }
        return self.host.post("/v1/authorization-executions/claim", body | changes)

    def complete(self, request, state="succeeded", result_code="ok", **changes):
        body = {"state": state, "result_code": result_code, "operation_digest": request["operation_digest"]}
        return self.host.post(f"/v1/authorization-executions/{request['invocation_id']}/complete", body | changes)

    def connect(self, provider="imap", **changes):
        body = {"id": new_id(), "authorization_session_id": self.id, "alias": "Work", "provider": provider}
        return self.host.post("/v1/credential-connections", body | changes)

    def connection(self, provider="imap"):
        return self.connect(provider).ok()

    def report(self, connection, state, **changes):
        body = {"expected_version": connection["credential_version"], "state": state}
        return self.host.post(f"/v1/credential-connections/{connection['id']}/report", body | changes)

    def owner_action(self, connection, action):
        body = {"expected_version": connection["credential_version"]}
        return self.owner.post(f"/v1/credential-connections/{connection['id']}/{action}", body)

    def form(self, connection, request, **changes):
        """A signed form, not yet sent."""
        shared = ("org_id", "agent_id", "owner_id", "host_id", "key_version", "conversation_id")
        form = {member: self.record[member] for member in shared} | {
            "protocol_version": 2,
            "id": new_id(),
            "authorization_session_id": self.id,
            "authorization_request_id": request["id"],
            "invocation_id": request["invocation_id"],
            "operation_digest": request["operation_digest"],
            "connection_id": connection["id"],
            "credential_version": connection["credential_version"],
            "schema": "password_pair",
            "schema_digest": sha256(fields("password_pair", "username", "password", "save_connection")),
            "title": "邮箱登录",
            "target": "mail.example.com",
            "purpose": "查找 <发票>",
            "public_key": b64(os.urandom(32)),
            "expires_unix": int(time.time()) + 300,
        } | changes
        signed = fields("parlivox/credentialform/v2", *(form[member] for member in FORM_MEMBERS))
        return form | {"signature": self.host.key.sign(signed)}

    def send_form(self, form):
        return self.host.post("/v1/credential-inputs", form)

    def submit_form(self, form, sealed=None):
        return self.owner.post(f"/v1/credential-inputs/{form['id']}/submit", sealed or envelope())

    def claim_form(self, form):
        return self.host.post(f"/v1/credential-inputs/{form['id']}/claim", {})

    def complete_form(self, form, state="completed"):
        return self.host.post(f"/v1/credential-inputs/{form['id']}/complete", {"state": state})

    def submitted_form(self, connection, request):
        form = self.form(connection, request)
        self.send_form(form).ok()
        self.submit_form(form).ok()
        return form

    def active_connection(self, provider="imap", saved=True):
        """A connection that has come the whole road."""
        connection = self.connection(provider)
        form = self.submitted_form(connection, self.approved(operation_on(connection)))
        self.claim_form(form).ok()
        self.complete_form(form).ok()
        return self.report(connection, "active", form_id=form["id"], saved=saved).ok()
