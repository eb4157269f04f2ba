"""Tokens, webhooks and room closing, against a stand-in for the media service and an independent JWT library."""

import base64
import hashlib
import json
import ssl
import subprocess
import time

import jwt
import pytest

from support import eventually
from support.calls import act, connected, dial, state, voice
from support.stand_in import StandIn

KEY, SECRET = "key", "a secret that the media service and the server share"


@pytest.fixture
def service():
    with StandIn(lambda _: (200, {})) as stand_in:
        yield stand_in


@pytest.fixture
def server(launch, service):
    return launch(LIVEKIT_URL=f"ws://{service.address}/media//", LIVEKIT_API_KEY=KEY, LIVEKIT_API_SECRET=SECRET)


def claims_of(token):
    return jwt.decode(token, SECRET, algorithms=["HS256"], issuer=KEY)


def webhook(server, event, call_id, identity="", **signing):
    report = {"event": event, "room": {"name": f"call_{call_id}", "sid": 1}, "participant": {"identity": identity}}
    return post_signed(server, json.dumps(report), **signing)


def post_signed(server, body, scheme="", secret=SECRET, algorithm="HS256", **changes):
    claims = {"iss": KEY, "exp": int(time.time()) + 60, "sha256": base64.b64encode(hashlib.sha256(body.encode()).digest()).decode()}
    token = jwt.encode({name: value for name, value in (claims | changes).items() if value is not None}, secret, algorithm)
    return server.client().post("/v1/livekit/webhook", content=body, headers={"Authorization": scheme + token})


def closed_rooms(service):
    return {request.body["room"].removeprefix("call_") for request in service.requests}


def test_tokens_carry_what_was_possible_at_the_start_and_still_is(server, db, alice, agent):
    voice(agent, video_input=True).ok()
    call = dial(alice, agent, mode="video").created()
    path = f"/v1/calls/{call['id']}/token"
    alice.post(path).refused(409, "call_state")
    act(agent, call, "accept").ok()
    voice(agent, video_input=True, video_output=True).ok()
    db.update("users", alice.id, video_input=False)

    flags = ("video_input", "video_output", "peer_video_input", "peer_video_output")
    for party, expected, sources in [
        (alice, [False, True, True, False], ["microphone", "camera"]),
        (agent, [True, False, False, True], ["microphone"]),
    ]:
        access = party.post(path).ok()
        assert [access[flag] for flag in flags] == expected and access["url"] == server.settings["LIVEKIT_URL"]
        claims = claims_of(access["token"])
        assert (claims["sub"], claims["iat"] - claims["nbf"], claims["exp"] - claims["iat"]) == (party.id, 5, 300)
        assert claims["video"] == {
            "room": f"call_{call['id']}", "roomJoin": True, "canPublish": True, "canSubscribe": True,
            "canPublishData": False, "canPublishSources": sources,
        }

    server.restart(LIVEKIT_API_SECRET=None)
    alice.post(path).refused(503, "media_unconfigured")
    webhook(server, "room_finished", call["id"]).refused(503, "media_unconfigured")


def test_forged_webhooks_change_nothing(server, alice, bob):
    call, now = connected(alice, bob), int(time.time())
    for forgery in [
        {"secret": "another"}, {"algorithm": "HS512"}, {"algorithm": "none", "secret": None}, {"iss": "other"},
        {"iss": None}, {"exp": None}, {"exp": now - 1}, {"exp": "never"}, {"nbf": now + 60},
    ]:
        webhook(server, "room_finished", call["id"], **forgery).refused(401, "invalid_signature", "音频服务事件签名无效")
    body = json.dumps({"event": "room_finished", "room": {"name": f"call_{call['id']}", "sid": 1}})
    genuine = base64.b64encode(hashlib.sha256(body.encode()).digest()).decode()
    for digest in (None, 7, base64.b64encode(bytes(32)).decode(), f"{genuine[:20]}\n{genuine[20:]}", genuine + "\r\n"):
        post_signed(server, body, sha256=digest).refused(401, "invalid_signature", "音频服务事件内容校验失败")
    assert state(alice, call) == "accepted"


def test_signed_reports_that_are_malformed_or_not_about_calls_close_nothing(server, service):
    for body in ("{", '{"event": 1}', '{"room": {"name": []}}', "{}" + " " * 2**20):
        post_signed(server, body).refused(400, "invalid_webhook")
    post_signed(server, '{"event": "room_started", "room": {"name": "lobby"}, "participant": null}').expect(204)
    webhook(server, "track_published", "unknown", scheme="Bearer ").expect(204)
    webhook(server, "room_finished", "unknown").expect(204)
    assert service.requests == []


def test_only_an_accepted_call_keeps_a_room_and_only_for_its_parties(server, service, db, alice, bob):
    call = dial(alice, bob).created()
    webhook(server, "room_finished", call["id"]).expect(204)
    assert service.requests == []
    webhook(server, "room_started", call["id"]).expect(204)
    [request] = service.requests
    assert request.path == "/media/twirp/livekit.RoomService/DeleteRoom"
    claims = claims_of(request.headers["Authorization"].removeprefix("Bearer "))
    assert (claims["sub"], claims["video"]) == ("server", {"room": f"call_{call['id']}", "roomCreate": True})
    assert db.one("SELECT state, media_closed FROM calls") == {"state": "ringing", "media_closed": False}

    act(bob, call, "accept").ok()
    webhook(server, "participant_joined", call["id"], bob.id).expect(204)
    assert state(alice, call) == "accepted" and len(service.requests) == 1
    webhook(server, "participant_joined", call["id"], "stranger").expect(204)
    assert db.one("SELECT state, media_closed FROM calls") == {"state": "ended", "media_closed": True}
    assert len(alice.events("call.recorded")) == 1

    webhook(server, "room_started", "unknown").expect(204)
    assert "unknown" in closed_rooms(service)


def test_rooms_that_would_not_close_are_tried_again(server, service, db, admin, alice, bob):
    service.answer = lambda _: (500, b"x" * 20_000)
    finished = connected(alice, bob)
    webhook(server, "room_finished", finished["id"]).expect(204)
    webhook(server, "room_started", "unknown").refused(500, "internal_error")
    deleted = connected(admin, bob)
    admin.delete(f"/v1/conversations/{deleted['conversation_id']}").expect(204)
    eventually(lambda: closed_rooms(service) >= {finished["id"], deleted["id"]})
    assert db.one("SELECT state, media_closed FROM calls") == {"state": "ended", "media_closed": False}

    service.answer = lambda _: (404, b"x" * 20_000)
    eventually(lambda: db.value("SELECT media_closed AND NOT EXISTS (SELECT FROM deleted_call_rooms) FROM calls"))


def test_a_service_with_an_untrusted_certificate_is_not_spoken_to(server, tmp_path):
    pem = tmp_path / "self-signed.pem"
    command = "openssl req -x509 -newkey ed25519 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1".split()
    subprocess.run([*command, "-keyout", pem, "-out", pem], check=True, capture_output=True)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem)
    with StandIn(lambda _: (200, {}), tls) as impostor:
        server.restart(LIVEKIT_URL=f"wss://{impostor.address}")
        webhook(server, "room_started", "unknown").refused(500, "internal_error")
        assert impostor.requests == []
