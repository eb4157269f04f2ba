"""The event WebSocket."""

import pytest
from websocket import ABNF

from support import UpgradeRefused, eventually, from_now, new_token, sha256

PING, PONG = {"type": "ping"}, {"type": "pong"}


def settled(socket):
    """Returns the socket once the server has dealt with everything sent so far, and has said nothing else."""
    socket.send(PING)
    assert socket.receive() == PONG
    return socket


def refusal(client, *path, **options):
    with pytest.raises(UpgradeRefused) as refused:
        client.socket(*path, **options)
    return refused.value.status


def watched(sockets):
    """The sockets, once the watcher has ticked for each of them after its first tick: it has checked each one's caller
    and looked past every event seeded before. A socket's first tick is the first that may tell it of an event, so a
    third event seeded after two received came up at a later one."""
    for _ in range(3):
        for member in sockets:
            member.seed_event()
        for socket in sockets.values():
            socket.receive()
    return sockets


def test_a_browser_authenticates_by_subprotocol_which_is_never_echoed(anonymous, alice):
    bearer = f"bearer.{alice.token}"
    socket = settled(anonymous.socket(subprotocols=[bearer, "parlivox"]))
    assert socket.headers["Sec-WebSocket-Protocol"] == "parlivox"
    assert socket.headers["X-Content-Type-Options"] == "nosniff"
    assert "Sec-WebSocket-Protocol" not in anonymous.socket(headers={"Sec-WebSocket-Protocol": bearer}).headers
    assert refusal(anonymous, subprotocols=["parlivox"]) == 401


@pytest.mark.settings(ALLOWED_ORIGINS="https://app.example")
def test_upgrades_check_origin_and_cursor(server, alice):
    for origin in ["https://app.example", f"https://{server.address}"]:
        settled(alice.socket(headers={"Origin": origin}))
    for origin in ["https://APP.example", "http://127.0.0.1:1", f"http://{server.address}@evil.example", "null"]:
        assert refusal(alice, headers={"Origin": origin}) == 403, origin
    assert refusal(alice, "/v1/events/ws?cursor=-1") == 400
    assert alice.get("/v1/events/ws").status in (400, 426)


def test_a_backlog_and_later_events_arrive_once_and_in_order(db, org, other_org, alice, bob, outsider):
    skipped, *backlog = (alice.seed_event() for _ in range(250))
    watched({bob: bob.socket()})  # has looked past the backlog, which the socket must then drain by itself
    socket = alice.socket(f"/v1/events/ws?cursor={skipped}")
    assert [socket.receive()["id"] for _ in backlog] == backlog

    alice.seed_event(conversation_id=other_org.conversation(outsider, alice))
    later = alice.seed_event(data={"text": "好" * 5000}, conversation_id=org.conversation(alice))
    received = socket.receive()
    assert db.value("SELECT delivered_cursor FROM devices WHERE user_id = %s", alice.id) == later
    assert received == alice.events()[-1]
    settled(socket)


def test_an_event_is_not_sent_unless_its_delivery_is_recorded(db, alice):
    socket = settled(alice.socket())
    with db.failing("devices", "INSERT OR UPDATE"):
        alice.seed_event()
        assert socket.drain() == ([], None)


def test_acknowledgements(db, alice):
    event_id = alice.seed_event()
    socket = alice.socket()
    socket.receive()

    socket.send({"type": "ack", "cursor": event_id + 1})
    assert socket.receive() == {"type": "error", "code": "cursor_not_delivered"}
    socket.send(b'{"type":"ack","cursor":%d,"unknown":[1]}' % event_id)
    settled(socket)
    assert db.value("SELECT ack_cursor FROM devices") == event_id


def test_a_burst_of_frames_is_answered_in_full(alice):
    socket = alice.socket()
    socket.wire.ping()
    for _ in range(30):
        socket.send(PING)
    socket.send("end")
    assert socket.drain() == ([PONG] * 30, (1008, "invalid frame"))


def test_bad_frames_close_the_socket(alice):
    for frame, reason in [
        ("not json", "invalid frame"),
        ("[]", "invalid frame"),
        ({"type": "ack", "cursor": "1"}, "invalid frame"),
        ({"type": "hello"}, "unsupported frame"),
        ({}, "unsupported frame"),
    ]:
        socket = alice.socket()
        socket.send(frame)
        assert socket.closed() == (1008, reason), frame

    socket = alice.socket()
    socket.send('{"type":"ping"}'.ljust(4096))
    assert socket.receive() == PONG
    socket.wire.send_frame(ABNF.create_frame(" " * 4000, ABNF.OPCODE_TEXT, fin=0))
    socket.wire.send_frame(ABNF.create_frame(" " * 97, ABNF.OPCODE_CONT))
    assert socket.closed()[0] == 1009


@pytest.mark.settings(HEARTBEAT_SECONDS=1, OFFLINE_SECONDS=2)
def test_heartbeats_keep_a_socket_and_its_member_alive(db, alice, bob):
    silent, answering = bob.socket(), alice.socket()
    for _ in range(4):
        assert answering.receive() == PING
        answered_at = from_now()
        answering.send(PONG)

    messages, ending = silent.drain()
    assert (messages[0], ending) == (PING, (1001, "heartbeat timeout"))
    eventually(lambda: db.value("SELECT last_seen FROM users WHERE id = %s", alice.id) > answered_at)


@pytest.mark.settings(HEARTBEAT_SECONDS=1)
def test_a_heartbeat_whose_check_fails_drops_the_socket_without_refusing_it(db, alice):
    """A close with "unauthorized" would tell the client that its token has ended, which nothing has shown. Once the
    watcher has checked the caller, only the heartbeat reads the sessions again."""
    socket = alice.socket()
    for _ in range(3):
        alice.seed_event()
        socket.receive("test.happened")
    db.execute("ALTER TABLE sessions RENAME TO sessions_elsewhere")
    try:
        assert socket.drain()[1] is None
    finally:
        db.execute("ALTER TABLE sessions_elsewhere RENAME TO sessions")
    alice.get("/v1/me").ok()


def test_a_socket_ends_with_its_credentials(launch, db, org, alice, bob, agent, outsider):
    """Dropped without a close frame, before any heartbeat: the sockets see no event, which would check again."""
    carol, dave, erin = (org.person(name) for name in ["carol", "dave", "erin"])
    robot, rotated, seat = org.agent("robot", registered=False), org.agent("rotated"), org.seat(outsider)
    second_process = launch()
    db.update("sessions", erin.session_id, expires_at=from_now(seconds=4))
    endings = {
        alice: lambda: alice.on(second_process).post("/v1/auth/logout").ok(),
        bob: lambda: db.update("sessions", bob.session_id, expires_at=from_now(seconds=-1)),
        carol: lambda: db.update("users", carol.id, role="admin"),
        dave: lambda: db.update("users", dave.id, deleted_at=from_now()),
        erin: lambda: None,  # her session runs out, with nothing written
        seat: lambda: db.update("users", outsider.id, deleted_at=from_now()),
        agent: lambda: db.execute("UPDATE devices SET instance_id = 'successor' WHERE user_id = %s", agent.id),
        robot: lambda: db.insert("devices", user_id=robot.id, device_id="elsewhere", instance_id="next"),
        rotated: lambda: db.update("users", rotated.id, agent_token_hash=sha256(new_token())),
    }
    sockets = watched({member: member.socket() for member in endings})
    seen = db.value("SELECT max(id) FROM events")
    phone = settled(alice.on_device("phone").socket(f"/v1/events/ws?cursor={seen}"))

    for end in endings.values():
        end()
    for member, socket in sockets.items():
        assert socket.drain() == ([], None), member
    event_id = alice.seed_event()
    assert phone.receive()["id"] == event_id


def test_a_change_that_commits_after_a_later_one_still_ends_its_socket(db, alice, bob):
    """The older of two transactions commits last, once the watcher has looked past the younger one's change."""
    sockets = watched({alice: alice.socket(), bob: bob.socket()})
    with db.connect() as older, older.transaction():
        older.execute("DELETE FROM sessions WHERE id = %s", [alice.session_id])
        db.update("sessions", bob.session_id, expires_at=from_now(seconds=-1))
        assert sockets[bob].drain() == ([], None)
    assert sockets[alice].drain() == ([], None)


def test_open_sockets_hold_no_database_connections(db, alice):
    sockets = [alice.socket() for _ in range(100)]
    event_id = alice.seed_event()
    assert {socket.receive()["id"] for socket in sockets} == {event_id}
    assert db.value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()") < len(sockets) / 2
