"""The write lock, and the second look at the caller once it is held."""

import pytest

from support import eventually, from_now
from support.calls import act, dial

LAPSES = {
    "logout": ("alice", "DELETE FROM sessions WHERE user_id = %s"),
    "role change": ("alice", "UPDATE users SET role = 'admin' WHERE id = %s"),
    "deletion": ("alice", "UPDATE users SET deleted_at = now() WHERE id = %s"),
    "token revoked": ("agent", "UPDATE users SET agent_token_hash = NULL WHERE id = %s"),
    "lease lost": ("agent", "UPDATE devices SET instance_id = 'successor' WHERE user_id = %s"),
}


@pytest.mark.parametrize("who, lapse", LAPSES.values(), ids=LAPSES)
def test_a_caller_who_lapses_while_waiting_writes_nothing(request, db, who, lapse):
    caller = request.getfixturevalue(who)
    db.update("users", caller.id, last_seen=None)

    reply = db.behind_lock(lambda: caller.post("/v1/presence"), lambda: db.execute(lapse, caller.id))

    reply.refused(401, "unauthorized", "运行实例已失效，请重新连接")
    assert db.value("SELECT last_seen FROM users") is None


def test_a_seat_lapses_with_its_account(db, org, outsider):
    seat = org.seat(outsider)
    reply = db.behind_lock(lambda: seat.get("/v1/me"), lambda: db.update("users", outsider.id, deleted_at=from_now()))
    reply.refused(401, "unauthorized", "登录状态或数字员工实例已失效，请重新连接")


def test_a_write_reads_the_clock_after_its_wait_for_the_lock(db, alice, bob):
    call = dial(alice, bob).created()
    ring_out = "UPDATE calls SET expires_at = clock_timestamp()"

    reply = db.behind_lock(lambda: act(bob, call, "accept"), lambda: db.execute(ring_out))

    reply.refused(409, "call_state")
    ended = db.one("SELECT state, ended_at >= expires_at AS after_ring_out FROM calls")
    assert ended == {"state": "missed", "after_ring_out": True}


def test_a_queue_of_writers_does_not_starve_readers(server, db, anonymous, alice):
    with db.lock():
        writers = [server.raw().send_head("POST", "/v1/presence", alice.headers) for _ in range(48)]
        eventually(lambda: db.lock_waiters() > 1)
        anonymous.get("/healthz").ok()
        alice.get("/v1/nowhere").expect(404)
    for writer in writers:
        writer.reply().ok()


def test_a_client_that_hangs_up_stops_waiting(server, db, alice):
    with db.lock():
        sweeper = eventually(db.lock_waiters)
        connection = server.raw().send_head("POST", "/v1/presence", alice.headers)
        eventually(lambda: db.lock_waiters() > sweeper)
        connection.close()
        eventually(lambda: db.lock_waiters() == sweeper)
    assert db.value("SELECT last_seen FROM users") is None


def test_a_failure_rolls_back_and_is_logged_without_its_text(server, db, alice):
    seen = db.value("SELECT last_seen FROM devices")
    with db.failing("users", "UPDATE"):
        alice.post("/v1/presence").refused(500, "internal_error", "服务暂时不可用")

    assert db.value("SELECT last_seen FROM devices") == seen
    [record] = server.logs("request failed")
    assert record["error_type"]
    assert "injected failure" not in server.output
    alice.post("/v1/presence").ok()
