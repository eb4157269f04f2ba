"""The state machine of calls, and the record that each leaves."""

from datetime import timedelta

import pytest

from support import concurrently, eventually, from_now, parse_time
from support.calls import act, connected, dial, state, voice
from support.chat import history


def test_a_call_from_ringing_to_its_record(db, alice, bob):
    call = dial(alice, bob, client_call_id="key").created()
    assert parse_time(call["expires_at"]) - parse_time(call["created_at"]) == timedelta(seconds=45)
    act(alice, call, "accept").refused(403, "forbidden", "仅被叫方可接听")
    act(bob, call, "cancel").refused(403, "forbidden")
    act(bob, call, "hangup").refused(409, "call_state")
    act(bob, call, "mute").refused(400, "invalid_action")
    assert act(bob, call, "accept").ok() == act(bob, call, "accept").ok()

    db.execute("UPDATE users SET last_seen = now()")
    db.update("calls", call["id"], accepted_at=from_now(seconds=-3725))
    ended = act(alice, call, "hangup").ok()
    assert act(bob, call, "hangup").ok() == ended
    act(alice, call, "reject").refused(403, "forbidden")  # the party is judged before the state

    [record] = history(bob, call["conversation_id"])
    seconds = (parse_time(ended["ended_at"]) - parse_time(ended["accepted_at"])) // timedelta(seconds=1)
    assert (record["kind"], record["sender_id"], record["created_at"]) == ("call_record", alice.id, ended["ended_at"])
    assert (record["body"]["duration_seconds"], record["body"]["text"]) == (seconds, f"通话时长 62:{seconds - 3720:02}")
    assert [event["type"] for event in bob.events()] == ["call.updated"] * 3 + ["call.recorded"]

    assert dial(alice, bob, call["conversation_id"], client_call_id="key").ok() == ended
    dial(alice, bob, call["conversation_id"], client_call_id="key", mode="video").refused(409, "idempotency_conflict")


def test_unanswered_calls_are_recorded_too(alice, bob):
    for party, action, mode, text in [(bob, "reject", "", "语音通话已被拒接"), (alice, "cancel", "video", "已取消视频通话")]:
        call = act(party, dial(alice, bob, mode=mode).created(), action).ok()
        [record] = history(alice, call["conversation_id"])
        assert record["body"]["text"] == text and "duration_seconds" not in record["body"]
    assert [call["state"] for call in bob.get("/v1/calls").ok()["items"]] == ["cancelled", "rejected"]


def test_refused_calls(org, admin, alice, bob, agent, outsider):
    for reply, status, code in [
        (dial(alice, bob, mode="Video"), 400, "invalid_call_mode"),
        (dial(alice, bob, client_call_id="x" * 129), 400, "invalid_call"),
        (dial(alice, bob, callee_id=alice.id), 400, "invalid_call"),
        (dial(outsider, bob, org.conversation(alice, bob, kind="direct")), 403, "forbidden"),
        (dial(alice, bob, org.conversation(alice, bob)), 400, "audio_unavailable"),
        (dial(alice, agent), 400, "audio_unavailable"),
    ]:
        reply.refused(status, code)

    replies = concurrently(lambda caller: dial(caller, bob), [alice, admin])
    assert sorted(reply.status for reply in replies) == [201, 409]
    [call] = bob.get("/v1/calls").ok()["items"]
    for stranger in (agent, outsider):
        stranger.get(f"/v1/calls/{call['id']}").refused(404, "not_found")
        act(stranger, call, "reject").refused(404, "not_found")


@pytest.mark.parametrize(
    "accepted, cause",
    [
        (False, "UPDATE calls SET expires_at = now()"),
        (False, "UPDATE users SET deleted_at = now() WHERE kind = 'agent'"),
        (True, "DELETE FROM conversation_members m USING users u WHERE u.id = m.user_id AND u.kind = 'agent'"),
        (True, "UPDATE calls SET accepted_at = now() - interval '91 s', created_at = now() - interval '91 s'"),
        (True, "UPDATE agent_audio_sessions SET expires_at = now()"),
    ],
    ids=["ring timeout", "party deleted", "party left", "party silent", "voice lease lapsed"],
)
def test_the_sweeper_ends_calls_that_lost_their_reason(db, alice, agent, accepted, cause):
    voice(agent).ok()
    call = connected(alice, agent) if accepted else dial(alice, agent).created()
    db.execute(cause)
    eventually(lambda: db.value("SELECT record_written FROM calls"))
    assert state(alice, call) == alice.events("call.updated")[-1]["data"]["state"] == ("ended" if accepted else "missed")
    assert len(history(alice, call["conversation_id"])) == 1
