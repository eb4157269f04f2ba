"""Polling the event stream: paging, visibility and each device's cursors."""

from support import from_now, new_id

NOT_DELIVERED = (409, "cursor_not_delivered", "确认游标超出已投递范围")


def page(member, **query):
    answer = member.get("/v1/events", params=query).ok()
    return [event["id"] for event in answer["items"]], answer["next_cursor"]


def test_events_are_handed_on_as_stored(db, org, alice):
    conversation = org.conversation(alice)
    first = alice.seed_event("a", '{"n": 12345678901234567890.10}', created_at="2030-01-02 03:04:05.120+02")
    second = alice.seed_event("b", conversation_id=conversation, created_at="2030-01-02 03:04:05Z")

    reply = alice.get("/v1/events")

    assert "12345678901234567890.10" in reply.text
    items = reply.ok()["items"]
    del items[0]["data"]
    assert items == [
        {"id": first, "type": "a", "created_at": "2030-01-02T01:04:05.12Z"},
        {"id": second, "type": "b", "conversation_id": conversation, "data": {}, "created_at": "2030-01-02T03:04:05Z"},
    ]
    assert db.value("SELECT last_seen FROM users") is not None


def test_paging(alice):
    stream = [alice.seed_event() for _ in range(205)]
    for limit, size in [("", 100), ("x", 100), (0, 100), (3, 3), (500, 200)]:
        assert page(alice, limit=limit) == (stream[:size], stream[size - 1]), limit
    assert page(alice, cursor=f"+{stream[202]}") == (stream[203:], stream[-1])
    assert page(alice, cursor=2**63 - 1) == ([], 2**63 - 1)
    for cursor in [-1, "x", " 5", "1.0", 2**63]:
        alice.get("/v1/events", params={"cursor": cursor}).refused(400, "invalid_cursor", "游标无效")


def test_hidden_events_do_not_hold_up_later_ones(org, other_org, alice, bob):
    bob.seed_event()
    alice.seed_event(org_id=other_org.id)
    alice.seed_event(conversation_id=org.conversation(bob))
    alice.seed_event(body_purged_at=from_now())
    alice.seed_event(delivery_expires_at=from_now(seconds=-1))
    alice.seed_event("agent.assignment", {"id": "no longer there"})
    visible = alice.seed_event(delivery_expires_at=from_now(days=1))
    assert page(alice, limit=1) == ([visible], visible)


def test_the_cursor_passes_rows_dropped_by_the_access_check(other_org, alice, outsider):
    dropped = alice.seed_event(conversation_id=other_org.conversation(outsider, alice))
    assert page(alice) == ([], dropped)
    assert alice.post("/v1/events/ack", {"cursor": dropped}).ok() == {"cursor": dropped}


def test_agents_never_read_secret_messages(alice, agent):
    for member, readable in [(alice, ["secret", "text", None]), (agent, ["text", None])]:
        for data in [{"kind": "secret"}, {"kind": "text"}, {}]:
            member.seed_event("message.created", data)
        assert [event["data"].get("kind") for event in member.events()] == readable


def test_who_sees_an_assignment(db, org, other_org, admin, alice, bob, outsider):
    lent = org.agent("lent", manager_id=alice.id)
    assignment = db.insert(
        "agent_assignments",
        id=new_id(),
        source_agent_id=lent.id,
        source_org_id=org.id,
        target_org_id=other_org.id,
        created_by=admin.id,
        request_id="r",
        lifetime_hours=1,
        expires_at=from_now(hours=1),
    )
    concerned = [admin, alice, lent, outsider]
    others = [bob, org.agent("boss", role="admin"), other_org.person("clerk"), other_org.agent("boss", role="admin")]
    for member in concerned + others:
        member.seed_event("agent.assignment", {"id": assignment["id"]})
    assert [member for member in concerned + others if member.events()] == concerned


def test_a_device_acknowledges_only_what_it_was_given_and_never_goes_back(db, alice):
    def ack(device, cursor):
        return device.post("/v1/events/ack", {"cursor": cursor})

    phone = alice.on_device("phone")
    first, second, third = (alice.seed_event() for _ in range(3))
    ack(alice, first).refused(*NOT_DELIVERED)

    page(alice, limit=2)
    page(alice, limit=1)
    page(alice, cursor=third + 100)
    for device, cursor in [(alice, third), (alice, -1), (phone, first)]:
        ack(device, cursor).refused(*NOT_DELIVERED)
    assert ack(alice, second).ok() == ack(alice, first).ok() == {"cursor": second}

    cursors = db.all("SELECT delivered_cursor, ack_cursor FROM devices ORDER BY device_id")
    assert [tuple(row.values()) for row in cursors] == [(second, second), (0, 0)]
    with db.failing("devices", "UPDATE"):
        ack(alice, second).refused(500, "internal_error")  # a write that failed refuses nothing
