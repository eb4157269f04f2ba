"""Two devices of one person fill each other's history over real sockets."""

import json
from base64 import b64encode

import pytest

from support import UpgradeRefused, eventually
from support.chat import purge, seed_file, send


def connect(device):
    device.post("/v1/history/device", {"version": 1, "name": device.device_id.title()}).ok()
    socket = device.socket("/v1/history/ws")
    socket.send({"type": "ping"})
    assert socket.receive() == {"type": "pong"}
    return socket


class Relay:
    """The desk asks and the phone answers."""

    def __init__(self, person, conversation):
        self.conversation = conversation
        self.phone = person.on_device("phone")
        self.asking, self.answering = connect(person), connect(self.phone)

    def ask(self, **fields):
        frame = {"type": "request", "request_id": "r", "device_id": "phone", "conversation_id": self.conversation} | fields
        self.asking.send(frame)
        return frame

    def answer(self, **fields):
        self.answering.send({"request_id": "r", "device_id": "desk", "conversation_id": self.conversation} | fields)

    def exchange(self, request, answer):
        asked = self.ask(**request)
        assert self.answering.receive() == asked | {"device_id": "desk"}
        self.answer(**answer)
        return self.asking.receive()


def error(code, request_id="r"):
    return {"type": "error", "request_id": request_id, "code": code}


@pytest.fixture
def relay(org, alice, bob):
    return Relay(alice, org.conversation(alice, bob))


def test_only_registered_devices_of_people_connect(alice, bob, agent):
    agent.get("/v1/history/devices").refused(403, "forbidden")
    for caller, status in ((agent, 403), (alice, 409)):
        with pytest.raises(UpgradeRefused) as refusal:
            caller.socket("/v1/history/ws")
        assert refusal.value.status == status

    phone = alice.on_device("phone")
    connect(bob)
    older, newer = connect(phone), connect(phone)
    assert older.closed() is None
    assert alice.get("/v1/history/devices").ok()["items"] == [{"device_id": "phone", "name": "Phone"}]
    assert phone.get("/v1/history/devices").ok()["items"] == []

    phone.post("/v1/auth/logout").ok()
    assert alice.get("/v1/history/devices").ok()["items"] == []
    newer.send({"type": "ping"})
    assert newer.drain() == ([], None)


def test_only_genuine_pages_pass(relay, bob, db):
    first, second = (send(bob, relay.conversation, text).created() for text in ("one", "two"))
    purge(db, first)

    for request, items in [
        ({}, [second, first]),
        ({"after_seq": 1}, [first]),
        ({}, [first | {"body": {"text": "forged"}}]),
        ({}, [first | {"body": None}]),
        ({}, [first | {"kind": "markdown"}]),
        ({}, [first | {"seq": "1"}]),
    ]:
        assert relay.exchange(request, {"type": "page", "items": items}) == error("invalid_page")

    page = relay.exchange({}, {"type": "page", "items": [first, second], "has_more": True})
    assert (page["items"], page["has_more"], page["device_id"]) == ([first, second], True, "phone")

    relay.answer(type="page", items=[first])  # a second answer is dropped
    assert relay.exchange({"request_id": "s"}, error("gone", "s"))["code"] == "gone"


def test_numbers_keep_their_spelling(relay, bob):
    body = '{"text":"x","price":1.50,"big":12345678901234567890123}'
    sent = f'{{"client_message_id":"c","kind":"text","body":{body}}}'
    message = bob.post(f"/v1/conversations/{relay.conversation}/messages", content=sent).text
    relay.ask()
    head = json.dumps({"type": "page", "request_id": "r", "device_id": "desk", "conversation_id": relay.conversation})
    relay.answering.receive()
    relay.answering.send(f'{head[:-1]},"items":[{message}]}}')
    assert body in relay.asking.wire.recv()


def test_only_fitting_chunks_pass(relay, alice):
    file_id = seed_file(alice, relay.conversation, contents=("0123456789",))
    request = {"type": "file_request", "file_id": file_id, "variant": "original", "offset": 6}
    chunk = request | {"type": "file_chunk", "version": 1, "size": 10, "bytes": b64encode(b"6789").decode()}

    assert relay.exchange(request, chunk)["bytes"] == chunk["bytes"]
    for change in ({"offset": 5}, {"size": 11}, {"version": 2}, {"bytes": "Njc4OQ"}, {"bytes": "Njc4OTA="}, {"bytes": ""},
                   {"bytes": "Njc4\nOQ=="}, {"bytes": "Njc4OQ==\r\n"}):
        assert relay.exchange(request, chunk | change) == error("invalid_chunk")
    assert relay.exchange({}, chunk) == error("invalid_chunk")
    assert relay.exchange(request, {"type": "page"}) == error("invalid_page")

    for change in ({"offset": 11}, {"offset": -1}, {"file_id": seed_file(alice)}, {"variant": "thumbnail"}):
        relay.ask(**request | change)
        assert relay.asking.receive() == error("file_unavailable")


def test_refused_requests(relay, org, bob):
    connect(bob.on_device("tablet"))
    for fields, code in [
        ({"device_id": "desk"}, "invalid_request"),
        ({"after_seq": -1}, "invalid_request"),
        ({"conversation_id": "x" * 81}, "invalid_request"),
        ({"device_id": "tablet"}, "peer_unavailable"),
        ({"conversation_id": org.conversation(bob)}, "peer_unavailable"),
    ]:
        relay.ask(**fields)
        assert relay.asking.receive() == error(code)

    for number in range(8):
        relay.ask(request_id=str(number))
        relay.answering.receive()
        if number == 0:
            relay.ask(request_id="0")
            assert relay.asking.receive() == error("duplicate_request", "0")
    relay.ask()
    assert relay.asking.receive() == error("invalid_request")


def test_bad_frames_end_the_senders_connection(relay, alice):
    relay.answer(type="page", items=[{}] * 101)
    assert relay.answering.closed() is None
    eventually(lambda: alice.get("/v1/history/devices").ok()["items"] == [])

    for message in ({"type": "hello"}, {"type": "ping", "offset": "1"}):
        socket = connect(relay.phone)
        socket.send(message)
        assert socket.closed() is None

    socket = connect(relay.phone)
    socket.wire.sock.sendall(b"\x81\xff" + (2**21 + 1).to_bytes(8, "big") + b"mask")  # the head of a long frame
    assert socket.closed()[0] == 1009
