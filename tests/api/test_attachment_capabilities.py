"""What agents declare about reading attachments, and for how long it counts."""

from support import from_now

RUNTIME = "runtime-0123456789"


def report(agent, **changes):
    declaration = {"runtime_id": RUNTIME, "file_read": "verified", "vision": "unavailable"} | changes
    return agent.post("/v1/agent-attachment-capabilities", declaration)


def test_a_declaration_counts_while_its_runtime_holds_the_lease(db, org, agent, alice, outsider):
    path = f"/v1/conversations/{org.conversation(alice, agent)}/attachment-capabilities"
    unknown = {"agent_id": agent.id, "agent_name": "Agent", "file_read": "unknown", "vision": "unknown"}
    lease = {"device_id": agent.device_id, "runtime_id": RUNTIME, "ready": True, "expires_at": from_now(minutes=5)}
    report(agent).refused(409, "reply_runtime_required")
    db.insert("agent_reply_sessions", user_id=agent.id, org_id=org.id, instance_id=agent.instance_id, **lease)

    report(agent, vision="verified").ok()
    report(agent).ok()
    [item] = alice.get(path).ok()["items"]
    assert item == unknown | {"file_read": "verified", "vision": "unavailable", "reported_at": item["reported_at"]}
    outsider.get(path).refused(403, "forbidden", "无权访问会话")

    for column, value in (("runtime_id", "another"), ("device_id", "another"), ("expires_at", from_now(seconds=-1))):
        db.execute(f"UPDATE agent_reply_sessions SET {column} = %s", value)
        assert alice.get(path).ok() == {"items": [unknown], "basis": "host_reported"}
        report(agent).refused(409, "reply_runtime_required")
        db.execute(f"UPDATE agent_reply_sessions SET {column} = %s, ready = true", lease[column])


def test_invalid_declarations_are_refused(agent, alice):
    report(alice).refused(403, "agent_only")
    for changes in ({"runtime_id": "r" * 15}, {"vision": "yes"}, {"file_read": "unknown", "vision": "verified"}):
        report(agent, **changes).refused(400, "invalid_capabilities")
