"""The leases of an agent's voice program and auto-reply host, and its self-test."""

import pytest

from support import eventually, from_now
from support.calls import RUNTIME, connected, state, voice

RIVAL = "another-runtime-id"


@pytest.mark.parametrize("kind, flag", [("audio", "realtime_audio"), ("reply", "auto_reply_ready")])
def test_a_lease_has_one_holder_and_each_change_is_announced_once(db, org, alice, agent, kind, flag):
    def lease(ready, runtime_id=RUNTIME, member=agent):
        return member.post(f"/v1/agent-{kind}-session", {"runtime_id": runtime_id, "ready": ready})

    def announced():
        return [event["data"][flag] for event in alice.new_events("member.updated")]

    lease(True, member=alice).refused(403, "agent_only")
    lease(True, member=org.agent("new", registered=False)).refused(409, "agent_runtime_required")
    for ready, runtime_id in ((None, RUNTIME), (True, "x" * 15), (True, RUNTIME + "\n")):
        lease(ready, runtime_id).refused(400, f"invalid_{kind}_runtime")
    lease(False).refused(409, f"{kind}_runtime_conflict")

    assert lease(True).ok()[flag] and lease(True).ok()["expires_at"]
    for ready in (True, False):
        lease(ready, RIVAL).refused(409, f"{kind}_runtime_conflict")
    assert announced() == [True]
    assert "expires_at" not in lease(False).ok() and not lease(False).ok()[flag]
    assert announced() == [False]

    lease(True, RIVAL).ok()
    db.execute(f"UPDATE agent_{kind}_sessions SET expires_at = now()")
    eventually(lambda: not db.value(f"SELECT ready FROM agent_{kind}_sessions"))
    assert announced() == [True, False]

    lease(True).ok()
    agent.post("/v1/auth/logout").ok()
    registration = {"device_id": agent.device_id, "machine_name": "Host", "instance_id": "successor"}
    assert not agent.post("/v1/agent-sessions", registration).ok()["user"][flag]
    assert announced() == [True, False]


def test_withdrawing_video_ends_video_calls_and_a_release_ends_all(alice, agent):
    voice(agent, video_input=True, video_output=True).ok()
    call = connected(alice, agent, mode="video")
    voice(agent, video_input=True).ok()
    assert state(alice, call) == "ended"

    call = connected(alice, agent)
    voice(agent).ok()
    assert state(alice, call) == "accepted"
    assert not voice(agent, False, video_input=True).ok()["video_input"]
    assert state(alice, call) == "ended"


def start_test(agent, key):
    return agent.post("/v1/agent-self-tests", {"client_test_id": key})


def test_a_self_test_needs_the_acknowledged_challenge_and_the_exact_reply(db, org, alice, agent):
    test = start_test(agent, "测" * 128).created()
    [challenge] = agent.events()
    expected = challenge["data"]["expected_reply"]
    assert challenge["id"] == test["event_id"] and challenge["data"]["prompt"].endswith("\n" + expected)
    path = f"/v1/agent-self-tests/{test['id']}"

    agent.post(f"{path}/complete", {"reply": expected}).refused(409, "self_test_not_received")
    # Checked as sent, before the reader puts U+FFFD in place of what is not UTF-8.
    for reply in (b"\xff", b"\\ud800", expected.encode() + b"\xc0\xaf"):
        agent.post(f"{path}/complete", content=b'{"reply":"%s"}' % reply).refused(400, "invalid_self_test_reply")
    agent.post("/v1/events/ack", {"cursor": challenge["id"]}).ok()
    agent.post(f"{path}/complete", {"reply": f'"{expected}"'}).refused(422, "self_test_reply_mismatch")
    passed = agent.post(f"{path}/complete", {"reply": f"\u3000{expected}\n"}).ok()
    assert passed == test | {"state": "passed", "completed_at": passed["completed_at"]}
    assert agent.post(f"{path}/complete", {"reply": expected}).ok() == agent.get(path).ok() == passed
    org.agent("other").get(path).refused(404, "self_test_not_found")
    alice.get(path).refused(403, "agent_only")

    db.update("agent_self_tests", test["id"], completed_at=None, expires_at=from_now(seconds=-1))
    agent.post(f"{path}/complete", {"reply": expected}).refused(410, "self_test_expired")


def test_five_new_self_tests_an_hour(agent):
    for key in (" ", "测" * 129, "a\0"):
        start_test(agent, key).refused(400, "invalid_self_test")
    for key in (b"a\xffb", b"a\\udc00"):
        agent.post("/v1/agent-self-tests", content=b'{"client_test_id":"%s"}' % key).refused(400, "invalid_self_test")
    tests = [start_test(agent, str(number)).created() for number in range(5)]
    start_test(agent, "sixth").refused(429, "self_test_rate_limited")
    assert start_test(agent, "0").ok() == tests[0] and len(agent.events()) == 5
