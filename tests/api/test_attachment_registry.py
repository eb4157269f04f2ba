"""The remote attachment registry, mounted by tests/programs/registry_host.cpp. The tests play the attachment service."""

from datetime import timedelta

import pytest
from support import new_id, sha256
from support.chat import expire_file
from support.files import upload

KEY = "k" * 32
BLOB = new_id()
FILE = f"tky_{BLOB}"
STATUS = f"/v1/internal/attachment-blobs/{BLOB}/status"


@pytest.fixture
def room(org, alice, bob):
    return org.conversation(alice, bob)


@pytest.fixture
def host(launch, room, agent):
    return launch(program="registry_host", REGISTRY_KEY=KEY, REGISTRY_CONVERSATIONS=room, REGISTRY_UPLOADERS=agent.id)


@pytest.fixture
def service(host):
    """Gives the service's client for a request on behalf of a member."""
    return lambda member: member.on(host).with_headers({"X-Attachment-Service-Key": KEY})


def attachment(room, **changes):
    facts = {"name": 'a "b".txt', "size": 60, "sha256": sha256("content"), "content_type": "text/plain"}
    return {"blob_id": BLOB, "conversation_id": room} | facts | changes


def register(client, room, **changes):
    return client.post("/v1/internal/attachment-versions", attachment(room, **changes))


def test_only_the_service_gets_in_and_the_server_has_no_such_routes(launch, service, room, alice, anonymous):
    assert launch(wait=False, program="registry_host", REGISTRY_KEY=KEY[1:]).wait_for_exit() == 1
    for key in (None, KEY + "k", KEY[:-1] + "x"):
        for path in (STATUS, "/v1/internal/unknown"):
            service(alice).get(path, headers={"X-Attachment-Service-Key": key}).refused(403, "forbidden", "仅限附件服务")
    register(service(anonymous), room).refused(401, "unauthorized")
    service(anonymous).get(f"/v1/files/{FILE}").refused(401, "unauthorized")
    service(anonymous).get("/v1/internal/attachment-blobs/XYZ/status").refused(400, "invalid_blob")
    service(alice).get("/v1/me").expect(404)
    alice.get(STATUS, headers={"X-Attachment-Service-Key": KEY}).expect(404)


def test_who_may_register_and_what(service, org, room, alice, agent, outsider):
    def access(member, conversation):
        reply = service(member).head(f"/v1/internal/attachment-route/{conversation}")
        return reply.status, reply.headers.get("X-Attachment-Access")

    closed = org.conversation(alice, agent)
    assert [access(member, closed) for member in (agent, alice, outsider)] == [(200, "upload"), (404, None), (403, None)]
    register(service(alice), closed).refused(404, "attachment_route_disabled")
    register(service(agent), "").refused(404, "attachment_route_disabled")
    for stranger in (agent, outsider):
        register(service(stranger), room).refused(403, "forbidden")
    for changes in ({"blob_id": "A" * 32}, {"size": 0}, {"size": (100 << 20) + 1}, {"name": ".."}, {"content_type": "a b"}):
        register(service(alice), room, **changes).refused(400, "invalid_attachment")
    register(service(alice), room, name="a" * 8192).refused(400, "invalid_json")
    register(service(agent), closed).created()
    assert access(alice, closed) == (200, "read")


def test_a_remote_blob_from_registration_to_expiry(db, service, room, alice, bob, anonymous):
    def state():
        return service(anonymous).get(STATUS).ok()["state"]

    def version(number):
        return service(bob).get(f"/v1/internal/attachment-versions/{FILE}?version={number}")

    assert state() == "unknown"
    file = register(service(alice), room, content_type="Text/Plain; charset=utf-8").created()
    assert (file["id"], file["mime"], file["storage_location"]) == (FILE, "text/plain", "tokyo")
    assert [event["data"] for event in bob.events("file.updated")] == [file]
    digest = sha256(f'"{room}"|"a \\"b\\".txt"|"text/plain"|60|{sha256("content")}')
    assert db.value("SELECT request_sha256 FROM file_upload_requests") == digest
    assert register(service(alice), room).ok() == file
    register(service(alice), room, name="other").refused(409, "idempotency_conflict")
    for reader in (bob, service(bob)):
        assert reader.get(f"/v1/files/{FILE}").ok() == file
        reader.get(f"/v1/files/{FILE}/content").refused(409, "attachment_session_required")
        described = reader.get(f"/v1/history/files/{FILE}?version=1").ok()
        assert (described["storage_location"], described["sha256"]) == ("tokyo", sha256("content"))
    assert version(1).ok() == attachment(room)
    version("").refused(400, "invalid_version")

    copy = bob.post(f"/v1/files/{FILE}/copy", {}).created()
    assert db.value("SELECT max(delivery_expires_at) - min(created_at) FROM file_versions") == timedelta(days=7)
    upload(alice, file_id=FILE).created()
    version(2).refused(404, "not_edge_attachment")
    register(service(alice), room).refused(410, "attachment_unavailable")
    expire_file(db, FILE)
    version(1).refused(410, "file_expired")
    assert state() == "live"
    expire_file(db, copy["id"])
    assert state() == "expired"


def test_a_failure_is_logged_with_its_route(db, host, service, room, alice):
    with db.failing("files"):
        register(service(alice), room).refused(500, "internal_error")
    failures = [(record["route"], record["error_type"]) for record in host.logs("request failed")]
    assert failures == [("POST /v1/internal/attachment-versions", "pg::Error(P0001)")]


@pytest.mark.settings(FILE_STORAGE_LIMIT_BYTES=100)
def test_remote_blobs_count_once_against_the_quota(db, service, room, alice):
    register(service(alice), room).created()
    alice.post(f"/v1/files/{FILE}/copy", {}).created()
    register(service(alice), room, blob_id=new_id(), size=41).refused(507, "storage_quota_exceeded", "附件配额不足")
    last = register(service(alice), room, blob_id=new_id(), size=40).created()
    upload(alice).refused(507, "storage_quota_exceeded", "文件存储空间不足")
    expire_file(db, last["id"])
    upload(alice).created()
