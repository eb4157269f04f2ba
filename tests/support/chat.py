"""Sending and reading messages, and putting files, tasks, calls and purges in their way by SQL."""

from .values import from_now, new_id, sha256


def send(sender, conversation, body="hello", kind="text", **fields):
    """A string is the body of a text. The key is fresh unless `client_message_id` is given."""
    body = {"text": body} if isinstance(body, str) else body
    message = {"client_message_id": new_id(), "kind": kind, "body": body} | fields
    return sender.post(f"/v1/conversations/{conversation}/messages", message)


def history(reader, conversation):
    return reader.get(f"/v1/conversations/{conversation}/messages", params={"limit": 200}).ok()["items"]


def purge(db, message):
    db.update("messages", message["id"], body={}, body_purged_at=from_now())


def seed_file(owner, conversation=None, contents=("bytes",), media=None, **columns):
    """The rows of a file with one version for each content, and no blobs. Returns its id."""
    db, file_id = owner.org.db, new_id()
    db.insert(
        "files", id=file_id, org_id=owner.org.id, conversation_id=conversation, name="notes", owner_id=owner.id,
        version=max(len(contents), 1), **columns,
    )
    for version, content in enumerate(contents, 1):
        db.insert(
            "file_versions", file_id=file_id, version=version, storage_key=new_id(), size=len(content),
            mime="text/plain", content_sha256=sha256(content), media=media, preview_key=media and new_id(),
        )
    return file_id


def seed_image(owner, conversation=None):
    """The body of an image message, with its file."""
    size = {"width": 4, "height": 3}
    return {"file_id": seed_file(owner, conversation, media={"kind": "image"} | size), "file_version": 1} | size


def expire_file(db, file_id):
    db.execute("UPDATE file_versions SET expired_at = now() WHERE file_id = %s", file_id)


def seed_task(agent, conversation, status):
    return agent.org.db.insert(
        "tasks", id=new_id(), org_id=agent.org.id, agent_id=agent.id, conversation_id=conversation,
        client_task_id=new_id(), request_hash="", title="Work", status=status,
    )["id"]


def seed_call(caller, callee, conversation, state, **columns):
    row = {
        "id": new_id(), "org_id": caller.org.id, "conversation_id": conversation, "caller_id": caller.id,
        "callee_id": callee.id, "client_call_id": new_id(), "state": state, "expires_at": from_now(minutes=1),
        "accepted_at": from_now() if state == "accepted" else None,
    }
    return caller.org.db.insert("calls", **row | columns)["id"]
