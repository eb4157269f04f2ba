"""The phases that agents report while they work on a message."""

from datetime import timedelta

import pytest
from support import from_now, parse_time
from support.chat import send


@pytest.fixture
def group(org, alice, agent):
    return org.conversation(alice, agent)


@pytest.fixture
def path(group):
    return f"/v1/conversations/{group}/activity"


@pytest.fixture
def report(alice, agent, group, path):
    question = send(alice, group).created()

    def post(seq=1, phase="working", reporter=agent, **fields):
        body = {"run_id": "run", "source_message_id": question["id"], "observed_at": from_now().isoformat()}
        return reporter.post(path, body | {"seq": seq, "phase": phase} | fields)

    return post


def test_a_run_only_advances(alice, path, report):
    def visible():
        items = alice.get(path).ok()["items"]
        return [(run["phase"], parse_time(run["expires_at"]) - parse_time(run["updated_at"])) for run in items]

    alice.events()
    reading = [("reading", timedelta(seconds=60))]
    failed = [("failed", timedelta(seconds=10))]
    report(2).refused(409, "activity_not_started")
    for seq, phase, accepted, expected in [
        (1, "reading", True, reading), (1, "writing", False, reading), (5, "reading", True, reading),
        (4, "done", False, reading), (6, "failed", True, failed), (7, "working", False, failed),
    ]:
        assert report(seq, phase).ok() == {"accepted": accepted}
        assert visible() == expected
    assert report(3, "done", run_id="brief").ok() == {"accepted": True}
    assert visible() == failed
    assert alice.new_events() == []


def test_reports_are_refused(org, admin, alice, agent, group, path, report):
    alice.post(path, content="{").refused(403, "forbidden", "仅数字员工可上报执行状态")
    report(reporter=org.agent("stranger")).refused(403, "forbidden", "无权访问会话")
    admin.get(path).refused(403, "forbidden")
    for fields in [
        {"seq": 0}, {"phase": "idle"}, {"run_id": "x" * 129}, {"source_message_id": " "}, {"observed_at": None},
        {"observed_at": from_now(seconds=-31).isoformat()}, {"observed_at": from_now(seconds=30).isoformat()},
    ]:
        report(**fields).refused(400, "invalid_activity")
    elsewhere = org.conversation(alice, agent)
    for unfit in (send(agent, group), send(alice, group, "1234", "secret"), send(alice, elsewhere)):
        report(source_message_id=unfit.created()["id"]).refused(404, "message_not_found")

    report(1, "done").ok()
    report(2, source_message_id=send(alice, group).created()["id"]).refused(409, "activity_conflict")


def test_the_list_shows_the_fresh_runs_of_present_agents(db, alice, agent, path, report):
    for run_id in ("silent", "older", "newer"):
        report(run_id=run_id).ok()
    db.execute("UPDATE agent_activity SET expires_at = now() WHERE run_id = 'silent'")
    runs = alice.get(path).ok()["items"]
    assert [(run["agent_name"], run["run_id"]) for run in runs] == [("Agent", "newer"), ("Agent", "older")]

    db.execute("DELETE FROM conversation_members WHERE user_id = %s", agent.id)
    assert alice.get(path).ok()["items"] == []
