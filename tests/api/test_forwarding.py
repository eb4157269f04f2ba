"""Forwarding one message, and several as a merged card."""

import json

import pytest
from support import new_id, sha256
from support.chat import expire_file, history, purge, seed_file, seed_image, send

CONFLICT = (409, "idempotency_conflict")


@pytest.fixture
def source(org, alice, bob, agent):
    return org.conversation(alice, bob, agent)


@pytest.fixture
def target(org, admin, alice, agent):
    return org.conversation(alice, admin, agent)


def forward(member, message, conversation, **fields):
    request = {"message_id": message["id"], "client_message_id": new_id()} | fields
    return member.post(f"/v1/conversations/{conversation}/forward", request)


def merge(member, messages, conversation, **fields):
    request = {"message_ids": [message["id"] for message in messages], "client_message_id": new_id()} | fields
    return member.post(f"/v1/conversations/{conversation}/forward-merged", request)


def leave(db, member, conversation):
    db.execute("DELETE FROM conversation_members WHERE conversation_id = %s AND user_id = %s", conversation, member.id)


def test_a_forward_names_its_immediate_source(db, admin, alice, bob, source, target):
    original = send(bob, source, "**Hi**", "markdown", client_message_id="sent").created()
    first = forward(alice, original, target, client_message_id="key", attachment_file_id="ignored").created()
    second = forward(admin, first, target).created()
    assert (second["kind"], second["body"], second["sender_id"]) == ("markdown", original["body"], admin.id)
    assert second["forwarded_from"] == {
        "message_id": first["id"], "conversation_id": target, "sender_id": alice.id, "sender_name": "Alice",
        "created_at": first["created_at"],
    }
    assert history(admin, target) == [event["data"] for event in admin.events("message.created")] == [first, second]

    forward(alice, original, source, client_message_id="key").refused(*CONFLICT)
    forward(alice, second, target, client_message_id="key").refused(*CONFLICT)
    forward(bob, original, source, client_message_id="sent").refused(*CONFLICT)
    leave(db, alice, source)
    assert forward(alice, original, target, client_message_id="key").ok() == first


def test_what_cannot_be_forwarded(db, admin, alice, bob, agent, outsider, source, target):
    text, secret = send(bob, source).created(), send(bob, source, "1234", "secret").created()
    card = send(bob, source, {"version": 1, "title": "Card"}, "card").created()
    forward(alice, {"id": ""}, target).refused(400, "invalid_message", "请选择要转发的消息")
    forward(alice, text, target, client_message_id="").refused(400, "invalid_message", "消息过长或缺少唯一编号")
    forward(admin, text, target).refused(403, "forbidden", "无权访问原消息")
    forward(agent, secret, target).refused(400, "secret_not_forwardable")
    merge(admin, [text], target).refused(403, "forbidden", "无权访问原会话")
    merge(agent, [text, secret], target).refused(404, "not_found")

    db.update("conversations", target, automation_paused=True)
    for attempt in (forward, lambda member, message, conversation: merge(member, [message], conversation)):
        attempt(outsider, text, target).refused(403, "forbidden", "无权发送到此会话")
        attempt(alice, {"id": new_id()}, target).refused(404, "not_found")
        attempt(alice, secret, target).refused(400, "secret_not_forwardable")
        attempt(alice, card, target).refused(400, "unsupported_forward")
        attempt(agent, text, target).refused(409, "automation_paused")
    assert history(alice, target) == []


def test_a_file_id_hidden_in_a_text_copies_nothing(db, alice, bob, source, target):
    private = seed_file(alice)
    bait = send(bob, source, {"text": "Pass this on", "file_id": private}).created()
    assert forward(alice, bait, target).created()["body"] == bait["body"]
    assert db.column("SELECT id FROM files") == [private]


def test_attachments_follow_as_copies_or_stand_ins(db, admin, alice, bob, source, target):
    file = seed_file(bob, source)
    message = send(bob, source, {"file_id": file}, "file").created()
    assert forward(alice, message, source).created()["body"] == {"file_id": file}
    copy = forward(alice, message, target).created()["body"]["file_id"]
    assert db.one("SELECT conversation_id, owner_id FROM files WHERE id = %s", copy) == {
        "conversation_id": target, "owner_id": alice.id,
    }
    assert db.value("SELECT count(DISTINCT storage_key) FROM file_versions") == 1

    expired = seed_file(alice, target)
    for id in (file, expired):
        expire_file(db, id)
    forward(alice, message, target).refused(410, "file_expired")
    forward(alice, message, source).refused(400, "invalid_message", "附件版本不存在或已过期")
    misplaced = seed_file(alice), seed_file(alice, source), seed_file(admin, target)
    for unfit in (new_id(), expired, *misplaced, seed_file(alice, target, ["other"])):
        forward(alice, message, target, attachment_file_id=unfit).refused(400, "invalid_attachment_copy")
    stand_in = seed_file(alice, target, ["draft", "bytes"])
    forwarded = forward(alice, message, target, attachment_file_id=stand_in).created()
    assert forwarded["body"] == {"file_id": stand_in, "file_version": 2}


def test_purged_sources_are_supplied_by_the_client(db, alice, bob, source, target):
    message = send(bob, source, "Kept on devices").created()
    purge(db, message)
    for body in (None, {"text": "Forged"}):
        forward(alice, message, target, source_body=body).refused(409, "local_history_required")
        merge(alice, [message], target, source_bodies={message["id"]: body}).refused(409, "local_history_required")
    assert forward(alice, message, target, source_body=message["body"]).created()["body"] == message["body"]
    card = merge(alice, [message], target, source_bodies={message["id"]: message["body"]}).created()
    assert card["body"]["text"] == "Bob: Kept on devices"


def test_a_merged_card(db, admin, alice, bob, source, target):
    messages = [
        send(bob, source, "\u3000two\n\t\u0085words ").created(),
        send(alice, source, seed_image(alice, source) | {"caption": "Look"}, "image").created(),
        send(bob, source, "字" * 80 + "  ", "markdown").created(),
        send(bob, source, "字" * 81).created(),
        send(bob, source, "fifth").created(),
    ]
    chosen = messages[::-1]
    card = merge(alice, chosen, target, client_message_id="key").created()

    copy = db.value("SELECT id FROM files WHERE conversation_id = %s", target)
    entries = [{key: message[key] for key in ("sender_name", "created_at", "kind", "body")} for message in messages]
    entries[1]["body"] = entries[1]["body"] | {"file_id": copy}
    lines = f"Bob: two words\nAlice: [图片]\nBob: {'字' * 80}\nBob: {'字' * 80}…"
    assert card["body"] == {
        "version": 1, "title": "聊天记录", "text": f"{lines}\n共 5 条聊天记录",
        "merged_forward": {"version": 1, "entries": entries},
    }
    assert [event["data"] for event in admin.events("message.created")] == [card]
    cited = db.one("SELECT * FROM merged_forward_attachments")
    assert cited == {"message_id": card["id"], "file_id": copy, "version": 1}
    ids = json.dumps([message["id"] for message in chosen], separators=(",", ":"))
    assert db.value("SELECT request_sha256 FROM merged_forward_requests") == sha256(ids)
    assert merge(alice, messages[:4], source).created()["body"]["text"] == lines

    merge(alice, messages, target, client_message_id="key").refused(*CONFLICT)
    merge(alice, chosen, source, client_message_id="key").refused(*CONFLICT)
    merge(alice, chosen, source, client_message_id=messages[1]["client_message_id"]).refused(*CONFLICT)
    purge(db, card)
    assert merge(alice, chosen, target, client_message_id="key").ok() == card | {"body": {}, "local_only": True}
    leave(db, alice, source)
    merge(alice, chosen, target, client_message_id="key").refused(403, "forbidden", "无权访问原会话")


def test_a_refused_merge_leaves_no_copies(db, alice, bob, source, target):
    text, elsewhere = send(bob, source).created(), send(alice, target).created()
    image = send(bob, source, seed_image(bob, source), "image").created()
    for messages, fields, complaint in [
        ([], {}, "请选择1至50条消息并提供唯一编号"),
        ([{"id": new_id()} for _ in range(51)], {}, "请选择1至50条消息并提供唯一编号"),
        ([text], {"client_message_id": " "}, "请选择1至50条消息并提供唯一编号"),
        ([text, text], {}, "消息编号无效或重复"),
        ([text], {"source_bodies": {"x": {}}, "attachment_copies": {"x": ""}}, "本地正文不属于所选消息"),
        ([text], {"attachment_copies": {"x": ""}}, "补传附件不属于所选消息"),
    ]:
        merge(alice, messages, target, **fields).refused(400, "invalid_merged_forward", complaint)
    merge(alice, [image, elsewhere], target).refused(400, "different_source_conversations")
    for message, complaint in [(text, "所选消息不是图片"), (image, "补传附件与原件不匹配")]:
        reply = merge(alice, [image, text], target, attachment_copies={message["id"]: "x"})
        reply.refused(400, "invalid_attachment_copy", complaint)
    assert db.value("SELECT count(*) FROM files") == 1

    stand_in = seed_image(alice, target)
    card = merge(alice, [image, text], target, attachment_copies={image["id"]: stand_in["file_id"], text["id"]: ""})
    assert card.created()["body"]["merged_forward"]["entries"][1]["body"] == stand_in


def test_a_merged_card_is_bounded(db, alice, source, target):
    messages = [send(alice, source, "x" * 30000).created() for _ in range(2)]
    body = merge(alice, messages, target).created()["body"]
    room = 65536 - len(json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode())
    db.update("messages", messages[0]["id"], body={"text": "x" * (30000 + room)})
    merge(alice, messages, target).created()
    db.update("messages", messages[0]["id"], body={"text": "x" * (30001 + room)})
    merge(alice, messages, target).refused(400, "merged_forward_too_large")
