"""Push bindings, the queue and the provider's client, against a stand-in for the provider."""

import json
import threading
import time
from urllib.parse import quote_plus

import pytest

from support import eventually, from_now, sha256
from support.calls import act, dial
from support.chat import send
from support.stand_in import StandIn

PATH = "/v1/devices/push"


def milliseconds_from_now(seconds):
    return int(time.time() + seconds) * 1000


class Provider(StandIn):
    def __init__(self):
        super().__init__(self._answer)
        self.on_auth = lambda: {"token": "access", "expire_time": str(milliseconds_from_now(3600))}
        self.on_push = self.reporting("successed_online")

    @staticmethod
    def reporting(status):
        return lambda request: (200, {"code": 0, "data": {"task": {request.body["audience"]["cid"][0]: status}}})

    def _answer(self, request):
        if request.path == "/v2/app/auth":
            return 200, {"code": 0, "data": self.on_auth()}
        return self.on_push(request)

    def seen(self, path):
        return [request for request in self.requests if request.path == f"/v2/app/{path}"]


@pytest.fixture
def provider():
    with Provider() as stand_in:
        yield stand_in


@pytest.fixture
def server(launch, provider):
    settings = {"GETUI_APP_ID": "app", "GETUI_APP_KEY": "key", "GETUI_MASTER_SECRET": "secret"}
    return launch(GETUI_TEST_ENDPOINT=f"http://{provider.address}", **settings)


def bind(member, push_id="phone"):
    return member.post(PATH, {"provider": "getui", "push_id": push_id})


def jobs(db):
    return [tuple(row.values()) for row in db.all("SELECT state, last_error FROM push_delivery ORDER BY event_id")]


def test_a_binding_follows_the_phone(server, db, org, alice, bob, agent):
    for push_id in ("\u3000", "x" * 513):
        bind(alice, push_id).refused(400, "invalid_push")
    bind(agent).refused(400, "session_required")
    alice.patch(PATH, {}).refused(400, "invalid_notification_preference")
    bind(alice).ok()
    bind(bob).ok()
    assert [member.get(PATH).ok()["registered"] for member in (alice, bob)] == [False, True]

    server.restart(GETUI_APP_KEY=None)
    unconfigured = bind(alice)
    unconfigured.refused(503, "push_unconfigured")
    assert unconfigured.headers["Retry-After"] == "5"  # as every 503 has
    direct = org.conversation(alice, bob, kind="direct")
    send(alice, direct).created()
    bob.patch(PATH, {"messages_enabled": False}).ok()
    send(alice, direct).created()
    assert jobs(db) == []
    dial(alice, bob, direct).created()
    assert jobs(db) == [("pending", "")]
    bob.delete(PATH).expect(204)
    assert jobs(db) == [] and not bob.get(PATH).ok()["registered"]


def test_messages_and_calls_reach_the_phone(provider, db, org, alice, bob):
    bind(alice, "sender").ok()
    bind(bob).ok()
    direct = org.conversation(alice, bob, kind="direct")
    message = send(alice, direct).created()
    call = dial(alice, bob, direct).created()
    eventually(lambda: jobs(db) == [("sent", "")] * 2)

    [auth] = provider.seen("auth")
    assert auth.body["sign"] == sha256(f"key{auth.body['timestamp']}secret") and "token" not in auth.headers
    first, second = provider.seen("push/single/cid")
    event_id = bob.events()[0]["id"]
    payload = first.body["push_message"]["transmission"]
    assert json.loads(payload) == {
        "type": "message.created", "event_id": event_id, "conversation_id": direct, "recipient_id": bob.id,
        "org_id": org.id, "binding_id": bob.get(PATH).ok()["binding_id"],
    }
    intent = f"intent://events?event_id={event_id}#Intent;scheme=parlivox;package=com.morvanta.parlivox;S.payload="
    shown = {"title": "Corvany", "body": "你有一条新消息", "click_type": "intent", "intent": f"{intent}{quote_plus(payload)};end"}
    assert first.headers["token"] == "access" and first.body == {
        "request_id": sha256(f"{event_id}:{bob.session_id}")[:32],
        "settings": {"ttl": pytest.approx(7_200_000, abs=60_000), "strategy": {"default": 1}},
        "audience": {"cid": ["phone"]},
        "push_message": {"transmission": payload},
        "push_channel": {"android": {"ups": {"notification": shown}}},
    }
    assert json.loads(second.body["push_message"]["transmission"])["call_id"] == call["id"]
    assert second.body["settings"]["ttl"] <= 45_000

    tapped = f"/v1/notifications/messages/{event_id}"
    assert bob.get(tapped).ok()["message_id"] == message["id"]
    alice.get(tapped).refused(404, "notification_not_found")
    db.update("events", event_id, created_at=from_now(hours=-2))
    bob.get(tapped).refused(410, "notification_expired")


def test_jobs_wait_for_the_settings_and_are_judged_when_sent(server, provider, db, org, alice, bob):
    bind(bob).ok()
    server.restart(GETUI_APP_KEY=None)
    left = org.conversation(alice, bob)
    send(alice, left).created()
    db.execute("DELETE FROM conversation_members WHERE conversation_id = %s AND user_id = %s", left, bob.id)
    bob.seed_event("message.created", created_at=from_now(hours=-2))
    act(alice, dial(alice, bob).created(), "cancel").ok()
    bob.seed_event("authorization.requested")

    provider.on_push = provider.reporting("successed_ignore")
    server.restart(GETUI_APP_KEY="key")
    eventually(lambda: jobs(db) == [("skipped", code) for code in ("revoked", "expired", "expired", "provider_ignored")])
    [push] = provider.seen("push/single/cid")
    assert json.loads(push.body["push_message"]["transmission"])["type"] == "message.created"


def test_only_a_sound_access_token_is_used_and_never_to_its_last_minute(provider, db, org, alice, bob):
    grants = [
        {"token": "", "expire_time": milliseconds_from_now(3600)},
        {"token": "past", "expire_time": milliseconds_from_now(-1)},
        {"token": "vague", "expire_time": "soon"},
        {"token": "two\r\nlines: yes", "expire_time": milliseconds_from_now(3600)},
        {"token": "brief", "expire_time": milliseconds_from_now(60)},
        {"token": "lasting", "expire_time": 2**63 - 1},
    ]
    provider.on_auth = lambda: grants.pop(0)
    bind(bob).ok()
    group = org.conversation(alice, bob)
    for _ in range(4):
        send(alice, group).created()
    eventually(lambda: jobs(db) == [("sent", "")] * 4)
    assert [push.headers["token"] for push in provider.seen("push/single/cid")] == ["brief"] + ["lasting"] * 3


def test_a_failing_provider_costs_a_job_its_eight_attempts_and_nobody_any_time(provider, db, org, alice, bob):
    released = threading.Event()
    failures = [(502, {}), (200, b"<html>"), (200, {"code": 10001}), (200, {"data": {}}), (200, {"code": "0"}),
                (200, b" " * 70_000 + b'{"code":0}'), (200, {"code": 0, "data": []}), (200, {"code": 0, "data": {"t": {}}})]
    provider.on_push = lambda _: released.wait() and failures.pop(0)
    bind(bob).ok()
    send(alice, org.conversation(alice, bob)).created()

    eventually(lambda: provider.seen("push/single/cid"))
    send(alice, org.conversation(alice)).created()
    assert jobs(db) == [("inflight", "")]
    released.set()

    for attempt in range(1, 8):
        settled = "SELECT next_attempt_at - now() AS wait FROM push_delivery WHERE state = 'retry' AND attempts = %s"
        [row] = eventually(lambda: db.all(settled, attempt))
        assert 2**attempt - 2 < row["wait"].total_seconds() <= 2**attempt
        db.execute("UPDATE push_delivery SET next_attempt_at = now() WHERE state = 'retry'")
    eventually(lambda: jobs(db) == [("failed", "provider_unavailable")])
    assert len({push.body["request_id"] for push in provider.seen("push/single/cid")}) == 1
    assert len(provider.seen("auth")) == 7  # only the last two answers were sound enough to keep the token
