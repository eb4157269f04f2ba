"""Sending messages, their history, card actions and receipts."""

import pytest
from support import concurrently, from_now, new_id
from support.chat import expire_file, history, purge, seed_file, seed_image, send

CONFLICT = (409, "idempotency_conflict")
PAUSED = (409, "automation_paused")
YES = {"id": "yes", "label": "Yes", "kind": "reply", "value": "Go <ahead>"}
CARD = {"version": 1, "title": "Deploy?", "actions": [YES]}


@pytest.fixture
def group(org, alice, bob, agent):
    return org.conversation(alice, bob, agent)


def send_raw(sender, conversation, body, key=None, kind="text"):
    """Sends a body exactly as it is spelled."""
    content = f'{{"client_message_id": "{key or new_id()}", "kind": "{kind}", "body": {body}}}'
    return sender.post(f"/v1/conversations/{conversation}/messages", content=content)


def announced(member):
    return [event["data"] for event in member.new_events("message.created")]


def test_a_person_and_an_agent_converse_through_to_receipts(db, alice, agent):
    direct = alice.post("/v1/conversations", {"kind": "direct", "member_ids": [agent.id]}).created()["id"]
    alices, agents = alice.socket(), agent.socket()
    question = send(alice, direct, "Ready?").created()
    path = f"/v1/conversations/{direct}/messages/{question['id']}"

    def receipts():
        return {item.pop("user_id"): item for item in alice.get(f"{path}/receipts").ok()["items"]}

    delivery = agents.receive("message.created")
    assert delivery["data"] == question
    assert receipts() == {alice.id: {"received": False}, agent.id: {"received": False}}
    agent.post("/v1/events/ack", {"cursor": delivery["id"]}).ok()
    assert receipts() == {alice.id: {"received": False}, agent.id: {"received": True}}

    answer = send(agent, direct, "Yes", reply_to=question["id"]).created()
    processed = agent.post(f"{path}/processed", {}).ok()
    assert agent.post(f"{path}/processed", {}).ok() == processed
    assert [alices.receive("message.created")["data"] for _ in range(2)] == history(alice, direct) == [question, answer]
    assert alices.receive("message.processed")["data"] == processed
    assert db.column("SELECT user_id FROM events WHERE type = 'message.processed'") == [alice.id]
    assert receipts()[agent.id] == {"received": True, "processed_at": processed["processed_at"]}

    db.execute("UPDATE conversation_members SET joined_at = now()")
    assert not receipts()[agent.id]["received"]


def test_receipts_refuse(org, admin, alice, agent, group):
    theirs, own = send(alice, group).created(), send(agent, group).created()
    path = f"/v1/conversations/{group}/messages/{theirs['id']}"
    misplaced = f"/v1/conversations/{org.conversation(alice, agent)}/messages/{theirs['id']}"
    admin.get(f"{path}/receipts").refused(403, "forbidden", "无权查看此会话")
    alice.get(f"{misplaced}/receipts").refused(404, "message_not_found")
    alice.post(f"{path}/processed").refused(400, "invalid_json")
    alice.post(f"{path}/processed", {}).refused(403, "agent_only")
    org.agent("stranger").post(f"{path}/processed", {}).refused(403, "forbidden", "无权访问此会话")
    agent.post(f"{misplaced}/processed", {}).refused(404, "message_not_found")
    agent.post(f"/v1/conversations/{group}/messages/{own['id']}/processed", {}).refused(403, "receiver_only")


def test_concurrent_retrying_senders_on_two_servers_store_each_message_once(launch, org, alice, bob, agent, group):
    second = launch()
    keys = [f"key{n}" for n in range(15)]

    def send_all(sender):
        return [send(sender, group, key, client_message_id=key) for key in keys]

    replies = sum(concurrently(send_all, [alice, bob, alice.on(second), bob.on(second)] * 2), [])
    assert sorted(reply.status for reply in replies) == [200] * 90 + [201] * 30
    stored = history(agent, group)
    assert [message["seq"] for message in stored] == list(range(1, 31))
    # Each answer, first or replayed, is the message as stored: its number and time are its own.
    by_sender_and_key = {(message["sender_id"], message["client_message_id"]): message for message in stored}
    assert [reply.json() for reply in replies] == [
        by_sender_and_key[reply.json()["sender_id"], reply.json()["client_message_id"]] for reply in replies
    ]
    assert announced(agent) == stored
    assert agent.events("conversation.updated") == []


def test_a_retry_is_compared_by_value(db, org, admin, alice, group):
    first = send_raw(alice, group, '{"text": "a<", "z": 1.0, "n": [ 600000 ]}', "key")
    assert '"body":{"text":"a\\u003c","z":1.0,"n":[600000]}' in first.text
    message = first.created()
    assert send_raw(alice, group, '{"n": [6e5], "z": 1, "text": "\\u0061<"}', "key").ok() == message

    body = message["body"]
    send(alice, group, body | {"z": "1"}, client_message_id="key").refused(*CONFLICT)
    send(alice, group, body, "markdown", client_message_id="key").refused(*CONFLICT)
    send(alice, group, body, client_message_id="key", reply_to=message["id"]).refused(*CONFLICT)
    send(alice, org.conversation(alice, admin), body, client_message_id="key").refused(*CONFLICT)
    send(alice, new_id(), body, client_message_id="key").refused(403, "forbidden", "无权发送到此会话")

    purge(db, message)
    assert send(alice, group, body, client_message_id="key").ok() == message | {"body": {}, "local_only": True}
    send(alice, group, body | {"text": "b"}, client_message_id="key").refused(*CONFLICT)


def test_what_the_database_keeps_otherwise_still_replays(alice, bob, group):
    # It has no -0, and no text can hold half a surrogate pair or bytes that are not UTF-8: those read as U+FFFD.
    path = f"/v1/conversations/{group}/messages"
    for body, text in [
        (b'{"text": "z", "n": -0}', "z"),
        (b'{"text": "z", "n": [-0.0, -0e0, -1e-400, -0.0e5]}', "z"),
        (b'{"text": "a\\ud800b\\udc00", "\\udbff": "\\ud83d\\ude00"}', "a\ufffdb\ufffd"),
        (b'{"text": "a\xffb", "\xc0\xaf": 1}', "a\ufffdb"),
    ]:
        send = b'{"client_message_id": "%s", "kind": "text", "body": %s}' % (new_id().encode(), body)
        message = alice.post(path, content=send).created()
        assert message["body"]["text"] == text
        assert alice.post(path, content=send).ok() == message
        assert history(bob, group)[-1] == message


def test_numbers_beyond_a_double_neither_hide_a_conflict_nor_inflate_the_history(alice, group):
    send_raw(alice, group, '{"text": "a", "n": 1e400}', "key").created()
    send_raw(alice, group, '{"text": "a", "n": 1e400}', "key").ok()
    send_raw(alice, group, '{"text": "b", "n": 1e400}', "key").refused(*CONFLICT)
    send_raw(alice, group, '{"text": "a", "n": 0.%s1}' % ("0" * 16382)).created()
    too_fine = ["0." + "0" * 16383 + "1", "0." + "0" * 15390 + "1e-999"]  # the database keeps 16383 decimals
    for number in ("1e131071", "0E-16000", "[" + ",".join(["1e999", "1e-999"] * 40) + "]", *too_fine):
        send_raw(alice, group, f'{{"text": "a", "n": [{{"n": {number}}}]}}').refused(400, "invalid_message", "消息内容无效")


def test_bodies_are_validated_by_kind(db, org, alice, bob, agent, group):
    elsewhere = org.conversation(alice, bob)
    file, foreign, expired = seed_file(bob, group), seed_file(alice, elsewhere), seed_file(alice, group)
    folder, image = seed_file(alice, group, (), is_folder=True), seed_image(bob, group)
    expire_file(db, expired)

    def card(*actions, **fields):
        return "card", CARD | {"actions": [YES | action for action in actions]} | fields

    def numbered(count):
        return [{"id": str(n)} for n in range(count)]

    for complaint, cases in {
        "消息内容无效": [("text", None), ("nonsense", [])],
        "不支持的消息类型": [("Text", "a"), ("call_record", {})],
        "请输入消息内容": [("markdown", body) for body in ({}, {"text": 1}, "a\0", "\u3000", "x" * 60001)],
        "请输入保密内容": [("secret", "")],
        "缺少附件": [("file", {}), ("voice", {"file_id": 1})],
        "附件不可访问": [("file", {"file_id": id}) for id in ("", folder, seed_file(bob), file + "\0")],
        "附件属于另一个会话，请先复制到当前会话": [("file", {"file_id": foreign})],
        "附件版本无效": [("file", {"file_id": file, "file_version": version}) for version in (0, 1.0, "1", 2**63)],
        "附件版本不存在或已过期": [("file", {"file_id": expired}), ("file", {"file_id": file, "file_version": 2**32 + 1})],
        "语音时长无效": [("voice", {"file_id": file, "duration_ms": duration}) for duration in (None, 0, 600001, 1.0)],
        "媒体版本或尺寸与原文件不一致": [("image", image | {"width": 5}), ("video", image)],
        "卡片格式无效": [card(version=1.0), card(version=2), card(title=" "), card(extra=1), card(*numbered(9))],
        "卡片操作无效": [
            card({}, {}), card({"label": ""}), card({"kind": "url"}), card({"value": "x" * 4001}),
            card({"id": "f", "kind": "open_file", "value": folder}, {"id": "g", "label": ""}),
        ],
        "卡片附件不可访问": [card({"kind": "open_file", "value": id}) for id in (folder, foreign)],
    }.items():
        for kind, body in cases:
            send(alice, group, body, kind).refused(400, "invalid_message", complaint)

    for key in ("", " ", "x" * 151, "a\0"):
        send(alice, group, client_message_id=key).refused(400, "invalid_message", "消息过长或缺少唯一编号")
    send(agent, group, {}, "secret").refused(400, "invalid_message", "仅真人成员可以发送保密消息")
    stray = send(alice, elsewhere).created()["id"]
    send(alice, group, reply_to=stray).refused(400, "invalid_message", "引用消息不属于当前会话")
    send(alice, elsewhere, reply_to=stray + "\0").refused(400, "invalid_message")
    for extra in {"extra": "\0"}, {"\0": 1}:
        send(alice, group, {"text": "a"} | extra).refused(400, "invalid_message", "消息内容无效")
        send(alice, group, {"text": "a"} | extra, reply_to=stray).refused(400, "invalid_message", "引用消息不属于当前会话")
    send_raw(alice, group, '{"text":"a"'.ljust(65536) + "}").refused(400, "invalid_message", "消息过长或缺少唯一编号")

    assert send_raw(alice, group, '{"text":"a"'.ljust(65535) + "}").created()["seq"] == 1
    for kind, body in [
        ("markdown", "x" * 60000), ("file", {"file_id": file, "file_version": None}), ("image", image),
        ("voice", {"file_id": file, "duration_ms": 600000}), card(*numbered(8)),
        card({"kind": "open_file", "value": seed_file(alice)}),
    ]:
        assert send(alice, group, body, kind).created()["body"] == ({"text": body} if kind == "markdown" else body)


def test_a_personal_file_is_copied_into_the_conversation_with_its_message(db, alice, bob, group):
    personal = seed_file(alice, contents=["one", "second", "the third"])
    voice = {"file_id": personal, "file_version": 2.7, "duration_ms": 600000}
    send(alice, group, voice | {"duration_ms": 0}, "voice").refused(400, "invalid_message", "语音时长无效")
    send(alice, group, voice | {"file_version": 1e300}, "voice").refused(400, "invalid_message", "原附件版本不存在")
    beyond = f'{{"file_id": "{personal}", "file_version": 1e400, "duration_ms": 1}}'
    send_raw(alice, group, beyond, kind="voice").refused(400, "invalid_message", "原附件版本不存在")
    with db.failing("events"):
        send(alice, group, voice, "voice").refused(500, "internal_error")
    assert db.column("SELECT id FROM files") == [personal]

    message = send(alice, group, voice, "voice", client_message_id="key").created()
    copy = db.one("SELECT * FROM files WHERE conversation_id = %s", group)
    assert (message["seq"], message["body"]) == (1, voice | {"file_id": copy["id"], "file_version": 2})
    assert (copy["owner_id"], copy["version"], copy["size"]) == (alice.id, 2, len("second"))
    content = "SELECT version, storage_key, content_sha256 FROM file_versions WHERE file_id = %s ORDER BY version"
    assert db.all(content, copy["id"]) == db.all(content, personal)[1:2]
    send(alice, group, voice, "voice", client_message_id="key").refused(*CONFLICT)

    expire_file(db, copy["id"])
    assert history(bob, group) == [message | {"expired": True}]
    assert list(send(alice, group, {"file_id": personal}, "file").created()["body"]) == ["file_id"]
    # The copy's body has its numbers through a double, even 1000.0 as the integer 1000; beyond one, as written.
    padded = send_raw(alice, group, f'{{"pad": [1e400, 1.50], "file_id": "{personal}"}}', kind="file")
    assert db.value("SELECT conversation_id FROM files WHERE id = %s", padded.created()["body"]["file_id"]) == group
    assert '"pad":[1e400,1.5]' in padded.text
    assert send(alice, group, voice | {"duration_ms": 1000.0}, "voice").created()["body"]["duration_ms"] == 1000


@pytest.mark.settings(AGENT_STREAK_LIMIT=2)
def test_agents_pause_a_group_until_a_person_speaks(db, org, alice, agent, group):
    def speak(sender, conversation=group):
        send(sender, conversation).created()
        state = db.one("SELECT agent_streak, automation_paused FROM conversations WHERE id = %s", conversation)
        return tuple(state.values())

    assert [speak(agent), speak(agent)] == [(1, False), (2, True)]
    send(agent, group).refused(*PAUSED)
    send(agent, group, "").refused(400, "invalid_message")
    assert [speak(alice), speak(agent)] == [(0, False), (1, False)]

    alice.post(f"/v1/conversations/{group}/automation", {"paused": True}).ok()
    send(agent, group).refused(*PAUSED)
    assert speak(alice) == (0, False)
    assert [message["seq"] for message in history(alice, group)] == [1, 2, 3, 4, 5]
    assert announced(alice) == history(alice, group)

    send(agent, org.conversation(alice, agent, agent_streak=2)).refused(*PAUSED)
    direct = org.conversation(alice, agent, kind="direct", agent_streak=9, automation_paused=True)
    assert speak(agent, direct) == (9, True)


def test_secrets_stay_from_agents(alice, bob, agent, group):
    secret, text = send(alice, group, "1234", "secret").created(), send(alice, group).created()
    assert announced(alice) == announced(bob) == history(bob, group) == [secret, text]
    assert announced(agent) == history(agent, group) == [text]


@pytest.mark.parametrize("kind", ["text", "secret"])
def test_a_message_reads_the_same_in_its_answer_its_events_and_its_history(db, alice, bob, group, kind):
    """Its time is written alike in each, whatever digits of a second it has."""
    db.execute(
        """CREATE TABLE stamps (client_message_id text, at timestamptz);
           CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN
             NEW.created_at := COALESCE(
               (SELECT at FROM stamps WHERE client_message_id = NEW.client_message_id), NEW.created_at);
             RETURN NEW;
           END $$;
           CREATE TRIGGER stamp BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION stamp()"""
    )
    times = {
        "2026-03-04 05:06:07+05:45": "2026-03-03T23:21:07Z",
        "2026-03-04 05:06:07.5+00": "2026-03-04T05:06:07.5Z",
        "2026-03-04 05:06:07.120+00": "2026-03-04T05:06:07.12Z",
        "2026-03-04 05:06:07.000001+00": "2026-03-04T05:06:07.000001Z",
        "2026-03-04 05:06:07.123456+00": "2026-03-04T05:06:07.123456Z",
    }
    sent = []
    for at in times:
        key = new_id()
        db.execute("INSERT INTO stamps VALUES (%s, %s)", key, at)
        sent.append(send(alice, group, "1234", kind, client_message_id=key).created())
    assert [message["created_at"] for message in sent] == list(times.values())
    assert [message["seq"] for message in sent] == [1, 2, 3, 4, 5]
    assert announced(bob) == history(bob, group) == sent


def test_a_management_conversation_carries_messages_while_authorised(db, org, other_org, alice, outsider):
    employee = other_org.agent("employee")
    grant = other_org.grant(alice, outsider, "tasks.assign")
    direct = alice.post("/v1/conversations", {"kind": "direct", "member_ids": [employee.id]}).created()["id"]
    order, report = send(alice, direct).created(), send(employee, direct).created()
    assert announced(alice) == announced(employee) == history(employee, direct) == [order, report]
    receipts = alice.get(f"/v1/conversations/{direct}/messages/{order['id']}/receipts").ok()["items"]
    assert [receipt["user_id"] for receipt in receipts] == [alice.id]

    db.update("management_grants", grant, revoked_at=from_now())
    for member in (alice, employee):
        send(member, direct).refused(403, "forbidden")
        member.get(f"/v1/conversations/{direct}/messages").refused(403, "forbidden", "无权访问会话")


def test_one_statement_tells_a_full_group(db, org, alice):
    group = org.conversation(alice, *(org.agent(f"agent{n}", registered=False) for n in range(99)))
    send(alice, group).created()
    # cmin numbers the statements of a transaction.
    assert db.one("SELECT count(*) AS events, count(DISTINCT cmin::text) AS statements FROM events") == {
        "events": 100, "statements": 1,
    }


def test_history_pages(db, admin, alice, bob, outsider, group):
    path = f"/v1/conversations/{group}/messages"
    assert bob.get(path).ok() == {"items": [], "has_more": False}
    odd_keys = {"text": "a", "file_id": seed_file(alice, group), "file_version": "abc"}
    messages = [send(alice, group, odd_keys).created() for _ in range(5)]

    def page(query):
        answer = bob.get(f"{path}?{query}").ok()
        return [message["seq"] for message in answer["items"]], answer["has_more"]

    for query, expected in {
        "after_seq=2&limit=2": ([3, 4], True),
        "after_seq=3&limit=2": ([4, 5], False),
        "before_seq=5&limit=2": ([3, 4], True),
        "before_seq=0": ([], False),
        "backwards=T&after_seq=4&limit=2": ([4, 5], True),
        "before_seq=&after_seq=3&backwards=0&limit=x": ([4, 5], False),
    }.items():
        assert page(query) == expected, query
    for query, complaint in {
        "after_seq=x&before_seq=0&backwards=yes": "after_seq 与 before_seq 不能同时使用",
        "after_seq=x&backwards=yes": "backwards 参数无效",
        "after_seq=-1&backwards=1": "序号无效",
        "before_seq=1x": "序号无效",
        f"after_seq={2**63}": "序号无效",
    }.items():
        bob.get(f"{path}?{query}").refused(400, "invalid_cursor", complaint)
    for stranger in (admin, outsider):
        # Membership is asked before the cursor.
        for query in "", "?before_seq=1x":
            stranger.get(path + query).refused(403, "forbidden", "无权访问会话")
        send(stranger, group).refused(403, "forbidden", "无权发送到此会话")

    # Provenance that no longer reads as such is left out; the page still answers.
    for provenance in '{"message_id": 1}', '{"created_at": "yesterday"}', "[]", '"x"', "null":
        db.execute("UPDATE messages SET forwarded_from = %s::jsonb WHERE id = %s", provenance, messages[0]["id"])
        assert bob.get(f"{path}?limit=1").ok()["items"] == [messages[0]]

    purge(db, messages[1])
    db.update("messages", messages[3]["id"], delivery_expires_at=from_now(seconds=-1))
    assert page("limit=3") == ([1, 3, 5], False)


def test_card_actions(db, org, admin, alice, agent, group):
    body = CARD | {"actions": [YES, YES | {"id": "open", "kind": "open_file", "value": seed_file(agent, group)}]}
    card = send(agent, group, body, "card").created()

    def press(member=alice, conversation=group, **fields):
        action = {"message_id": card["id"], "action_id": "yes", "client_message_id": new_id()} | fields
        return member.post(f"/v1/conversations/{conversation}/card-actions", action)

    reply = press(client_message_id="key", source_body={"ignored": True}).created()
    assert (reply["kind"], reply["body"], reply["reply_to"]) == ("text", {"text": YES["value"]}, card["id"])
    assert press(client_message_id="key").ok() == reply
    press(admin).refused(403, "forbidden", "无权访问")
    press(message_id=reply["id"]).refused(404, "not_found")
    press(conversation=org.conversation(alice, agent)).refused(404, "not_found")
    for action_id in ("open", "no"):
        press(action_id=action_id).refused(400, "invalid_action")
    db.update("messages", card["id"], body={"actions": 1})
    press().refused(400, "invalid_card")

    purge(db, card)
    press().refused(409, "local_history_required")
    press(source_body=CARD | {"actions": [YES | {"value": "Forged"}]}).refused(409, "local_history_required")
    assert press(source_body=dict(reversed(body.items()))).created()["body"] == reply["body"]
