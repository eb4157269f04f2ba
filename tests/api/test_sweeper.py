"""The sweeper's own clean-up statements."""

import pytest

from support import eventually, from_now, new_id


@pytest.fixture
def conversation(org, alice, agent):
    return org.conversation(alice, agent)


@pytest.fixture
def seed_form(db, org, alice, agent, conversation):
    def seed(name, **columns):
        parties = {"org_id": org.id, "conversation_id": conversation, "agent_id": agent.id, "human_id": alice.id}
        form = {"metadata": {}, "state": "submitted", "envelope": {"sealed": "x"}, "expires_at": from_now(seconds=-1)}
        db.insert("secure_inputs", id=name, **parties, **form | columns)

    return seed


@pytest.fixture
def seed_activity(db, alice, agent, conversation):
    message = {"id": new_id(), "conversation_id": conversation, "sender_id": alice.id, "seq": 1}
    db.insert("messages", **message, client_message_id="m", kind="text", body={"text": "hello"})

    def seed(count, hours_ago):
        db.execute(
            """INSERT INTO agent_activity
                 (agent_id, conversation_id, source_message_id, run_id, seq, phase, updated_at, expires_at)
               SELECT %s, %s, %s, gen_random_uuid(), 1, 'done', now(), %s FROM generate_series(1, %s::integer)""",
            *(agent.id, conversation, message["id"], from_now(hours=-hours_ago), count),
        )

    return seed


def expired_forms(db):
    return db.column("SELECT id FROM secure_inputs WHERE state = 'expired' AND envelope IS NULL ORDER BY id")


def activity_rows(db):
    return db.value("SELECT count(*) FROM agent_activity")


def test_overdue_forms_of_the_first_protocol_expire(db, seed_form):
    seed_form("in time", expires_at=from_now(minutes=5))
    seed_form("completed", state="completed", envelope=None)
    seed_form("second protocol", metadata={"protocol_version": 2})
    seed_form("pending", state="pending", envelope=None, metadata={"protocol_version": 1})
    seed_form("submitted")

    eventually(lambda: "submitted" in expired_forms(db))
    assert expired_forms(db) == ["pending", "submitted"]


def test_day_old_activity_goes_in_batches(db, seed_activity):
    seed_activity(1, hours_ago=23)
    seed_activity(250, hours_ago=25)
    eventually(lambda: activity_rows(db) == 51)
    eventually(lambda: activity_rows(db) == 1)


def test_sweeping_resumes_after_failures(server, db, seed_form, seed_activity):
    with db.outage():
        seed_form("overdue")
        seed_activity(1, hours_ago=25)
        eventually(lambda: server.logs("database unreachable"))
    eventually(lambda: expired_forms(db) and activity_rows(db) == 0)
    assert server.logs("activity sweep failed") == []  # the lost database says it all

    for _ in range(2):
        with db.failing("agent_activity", "DELETE") as failures:
            seed_activity(1, hours_ago=25)
            eventually(lambda: failures() >= 3)
        eventually(lambda: activity_rows(db) == 0)
    # Told once for each run of failures: the sweeps in between succeeded.
    assert [record["error_type"] for record in server.logs("activity sweep failed")] == ["pg::Error(P0001)"] * 2


def test_commit_markers_are_kept_while_a_lost_commit_may_ask_for_them_and_no_longer(server, db):
    """A marker is asked for within a round trip's limit (10 s here) and a second of settling, and kept a minute more."""
    eventually(lambda: db.value("SELECT count(*) FROM commit_markers") > 0)  # the sweeper's own writes commit too
    token = new_id()
    db.execute("INSERT INTO commit_markers VALUES (%s, clock_timestamp() - interval '65 seconds')", token)
    db.execute("UPDATE commit_markers SET created_at = created_at - interval '71 seconds' WHERE token <> %s", token)
    eventually(lambda: db.value("SELECT count(*) FROM commit_markers WHERE created_at < now() - interval '70 s'") == 0)
    assert db.value("SELECT count(*) FROM commit_markers WHERE token = %s", token) == 1
