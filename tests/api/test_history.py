"""Device-held history: the policy, what is purged and when, and the description of files."""

from datetime import timedelta

import pytest

from support import eventually, from_now, sha256
from support.chat import history, seed_file, send
from support.files import upload

pytestmark = pytest.mark.settings(TERMINAL_HISTORY_ENABLED="true")


def register(member, name="Laptop"):
    return member.post("/v1/history/device", {"version": 1, "name": name}).ok()


def acknowledge(member):
    member.post("/v1/events/ack", {"cursor": member.events()[-1]["id"]}).ok()


def purged(db, message):
    return db.value("SELECT body_purged_at IS NOT NULL FROM messages WHERE id = %s", message["id"])


def test_registration(alice, agent, db):
    policy = agent.get("/v1/history/policy").ok()
    assert policy == {"enabled": True, "first_enabled_at": policy["first_enabled_at"], "offline_retention_days": 14, "version": 1}
    assert policy["first_enabled_at"]

    for body in ({"version": 2, "name": "x"}, {"version": 1, "name": "\u3000"}, {"version": 1, "name": "x" * 121}):
        alice.post("/v1/history/device", body).refused(400, "invalid_history_device")

    db.execute("UPDATE devices SET delivered_cursor = 7 WHERE user_id = %s", alice.id)
    assert register(alice, " Laptop ") == {"device_id": "desk"} | policy
    assert db.one(
        "SELECT machine_name, history_session_id, delivered_cursor FROM devices WHERE user_id = %s", alice.id
    ) == {"machine_name": " Laptop ", "history_session_id": alice.session_id, "delivered_cursor": 7}


def test_a_body_leaves_early_only_when_every_device_holds_it(org, alice, agent, db):
    unregistered, lagging, logged_out, deviceless = (org.person(name) for name in ("a", "b", "c", "d"))
    db.execute("DELETE FROM devices WHERE user_id = %s", deviceless.id)
    db.update("sessions", alice.session_id, push_provider="getui", push_id="phone")
    for member in (alice, lagging, lagging.on_device("phone"), logged_out):
        register(member)
    people = (unregistered, lagging, logged_out, deviceless)
    held = [send(agent, org.conversation(agent, person)).created() for person in people]
    free = send(agent, org.conversation(agent, alice), "farewell").created()
    assert db.value("SELECT count(*) FROM push_delivery") == 1

    for member in (unregistered, lagging, logged_out):
        acknowledge(member)
    logged_out.post("/v1/auth/logout").ok()
    acknowledge(agent)
    acknowledge(alice)

    eventually(lambda: purged(db, free))
    assert not any(purged(db, message) for message in held)
    assert db.value("SELECT body FROM messages WHERE id = %s", free["id"]) == {}
    stripped = {key: free[key] for key in ("id", "conversation_id", "seq", "sender_id")}
    assert db.column("SELECT data FROM events WHERE data->>'id' = %s", free["id"]) == [stripped, stripped]
    assert db.value("SELECT count(*) FROM push_delivery") == 0
    assert alice.events() == [] and history(alice, free["conversation_id"]) == []

    retry = {"client_message_id": free["client_message_id"]}
    assert send(agent, free["conversation_id"], "farewell", **retry).ok()["local_only"]
    send(agent, free["conversation_id"], "forged", **retry).refused(409, "idempotency_conflict")


def test_deadlines_outlive_the_policy(server, org, alice, bob, db):
    conversation = org.conversation(alice, bob)
    under_policy = send(alice, conversation).created()
    server.restart(TERMINAL_HISTORY_ENABLED=None)
    afterwards = send(alice, conversation).created()

    assert db.column("SELECT delivery_expires_at - created_at FROM messages ORDER BY seq") == [timedelta(days=14), None]
    db.update("messages", under_policy["id"], delivery_expires_at=from_now(seconds=-1))
    eventually(lambda: purged(db, under_policy))
    assert [message["id"] for message in history(bob, conversation)] == [afterwards["id"]]


def attach(member, conversation, content):
    return upload(member, content, conversation_id=conversation).created()["id"]


def test_the_file_purge_spares_shared_blobs(server, org, alice, db):
    conversation = org.conversation(alice)
    alone, shared, lost = (attach(alice, conversation, content) for content in (b"alone", b"shared", b"lost"))
    personal_copy = seed_file(alice)
    keys = {row["file_id"]: row["storage_key"] for row in db.all("SELECT file_id, storage_key FROM file_versions")}
    db.execute("UPDATE file_versions SET storage_key = %s WHERE file_id = %s", keys[shared], personal_copy)
    (server.file_root / keys[lost]).unlink()

    db.execute("UPDATE file_versions SET delivery_expires_at = now() WHERE delivery_expires_at IS NOT NULL")
    eventually(lambda: db.column("SELECT file_id FROM file_versions WHERE expired_at IS NULL") == [personal_copy])
    assert [blob.name for blob in server.file_root.iterdir()] == [keys[shared]]
    assert alice.get(f"/v1/history/files/{alone}?version=1").ok()["expired"]


def test_file_descriptions(org, alice, bob, outsider, db):
    conversation = org.conversation(alice)
    file_id = attach(alice, conversation, b"content")
    path = f"/v1/history/files/{file_id}"

    db.execute("UPDATE file_versions SET content_sha256 = NULL")
    assert alice.get(f"{path}?version=1").ok() == {
        "conversation_id": conversation, "file_id": file_id, "version": 1, "variant": "original", "size": 7,
        "sha256": sha256("content"), "expired": False,
    }
    assert db.value("SELECT content_sha256 FROM file_versions") == sha256("content")

    for caller, query, status, code in [
        (alice, "", 400, "invalid_version"),
        (alice, "version=0", 400, "invalid_version"),
        (alice, "version=4294967297", 404, "not_found"),
        (alice, "version=1&variant=preview", 404, "file_not_available"),
        (alice, "version=1&variant=thumbnail", 500, "internal_error"),
        (bob, "version=1", 403, "forbidden"),
        (outsider, "version=1", 404, "not_found"),
    ]:
        caller.get(f"{path}?{query}").refused(status, code)
