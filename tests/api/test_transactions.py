"""The write lock, and the second look at the caller once it is held."""

import pytest

import time

import httpx

from support import background, concurrently, eventually, from_now
from support.calls import act, dial, voice
from support.chat import history, send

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
    reply = db.behind_lock(lambda: seat.post("/v1/presence"), lambda: db.update("users", outsider.id, deleted_at=from_now()))
    reply.refused(401, "unauthorized", "运行实例已失效，请重新连接")


def test_members_are_read_past_the_lock_until_a_lease_falls_due(db, alice, agent):
    def audio(reply):
        return {user["id"]: user["realtime_audio"] for user in reply.ok()["items"]}[agent.id]

    voice(agent).ok()
    with db.lock():
        assert audio(alice.get("/v1/members"))
        db.execute("UPDATE agent_audio_sessions SET expires_at = now()")
        others = eventually(db.lock_waiters)  # the sweeper
        listing = background(lambda: alice.get("/v1/members"))
        eventually(lambda: listing.done() or db.lock_waiters() > others)
        assert not listing.done()
    assert not audio(listing.result())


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


def test_writers_who_share_a_commit_fail_alone_and_a_lost_one_keeps_nothing(db, org):
    """Of sends at once, those that fail in the database do so alone, also when what fails is a write of theirs that
    ran after their turn, with the next writer's; when the connection of a shared transaction breaks, every send in it
    fails and leaves nothing."""
    members = [org.person(f"member{number}") for number in range(8)]
    conversation = org.conversation(*members)
    db.execute(
        """CREATE TABLE sent_in (message_id text, transaction_id text);
           CREATE FUNCTION refuse_some() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN
             IF NEW.body->>'text' = 'refused' THEN RAISE 'injected failure'; END IF;
             IF NEW.body->>'text' = 'lost' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
             INSERT INTO sent_in VALUES (NEW.id, pg_current_xact_id()::text);
             RETURN NEW;
           END $$;
           CREATE TRIGGER refuse_some BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION refuse_some()"""
    )

    def sends(texts):
        def run(member):
            return [(text, send(member, conversation, text)) for text in texts]

        return [outcome for outcomes in concurrently(run, members) for outcome in outcomes]

    alone = sends(["ordinary", "ordinary", "refused", "ordinary"] * 5)
    assert {(text, reply.status) for text, reply in alone} == {("ordinary", 201), ("refused", 500)}
    shared = db.value("SELECT count(*) - count(DISTINCT transaction_id) FROM sent_in")
    assert shared > 0, "no two sends shared a transaction"

    db.execute(
        """CREATE FUNCTION refuse_late() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN IF NEW.data->'body'->>'text' = 'late' THEN RAISE 'injected failure'; END IF; RETURN NEW; END $$;
           CREATE TRIGGER refuse_late BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION refuse_late()"""
    )
    late = sends(["ordinary", "late", "ordinary", "ordinary"] * 5)
    assert {(text, reply.status) for text, reply in late} == {("ordinary", 201), ("late", 500)}

    lost = sends(["ordinary"] * 9 + ["lost"])
    assert {reply.status for text, reply in lost if text == "lost"} == {503}
    kept = [reply.created()["id"] for _, reply in alone + late + lost if reply.status == 201]
    assert sorted(db.column("SELECT id FROM messages")) == sorted(kept)
    stored = db.column("SELECT seq FROM messages ORDER BY seq")
    assert stored == list(range(1, db.value("SELECT seq FROM conversations") + 1))
    assert [event["data"]["seq"] for event in members[0].events("message.created")] == stored


SLOW_SENDS = """CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN IF NEW.body->>'text' = 'slow' THEN PERFORM pg_sleep(1); END IF; RETURN NEW; END $$;
                CREATE TRIGGER slow BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION slow()"""


def test_a_writer_that_keeps_nothing_answers_once_the_writes_before_it_are_durable(db, org, alice, bob):
    """Asking again for a direct conversation keeps nothing, yet answers with one that a writer before it created in
    the same shared transaction: that answer waits for the commit."""
    carol = org.person("carol")
    group = org.conversation(carol, alice)
    db.execute(SLOW_SENDS)
    first = background(lambda: send(carol, group, "slow"))
    time.sleep(0.4)
    created = background(lambda: alice.post("/v1/conversations", {"kind": "direct", "member_ids": [bob.id]}))
    time.sleep(0.2)
    again = background(lambda: bob.post("/v1/conversations", {"kind": "direct", "member_ids": [alice.id]}))
    time.sleep(0.2)
    last = background(lambda: send(carol, group, "slow"))
    reply = again.result()
    visible = db.value("SELECT count(*) FROM conversations WHERE id = %s", reply.json()["id"])
    assert (reply.status, visible) == (200, 1)
    assert [first.result().status, created.result().status, last.result().status] == [201, 201, 201]


def test_a_writer_whose_client_leaves_mid_statement_fails_alone(db, org, alice, bob):
    carol = org.person("carol")
    group = org.conversation(carol, alice, bob)
    db.execute(SLOW_SENDS)
    first = background(lambda: send(carol, group, "slow"))
    time.sleep(0.3)
    kept = background(lambda: send(alice, group, "ordinary"))
    time.sleep(0.2)

    def leaving():
        body = {"client_message_id": "leaving", "kind": "text", "body": {"text": "slow"}}
        with pytest.raises(httpx.TimeoutException):
            bob.post(f"/v1/conversations/{group}/messages", body, timeout=1.3)

    background(leaving).result()
    assert first.result().status == 201
    assert kept.result().status == 201


SLOW_GROUPS = """CREATE FUNCTION slow_group() RETURNS trigger LANGUAGE plpgsql AS $$
                 BEGIN IF NEW.title = 'slow' THEN PERFORM pg_sleep(1.5); END IF; RETURN NEW; END $$;
                 CREATE TRIGGER slow_group BEFORE INSERT ON conversations FOR EACH ROW EXECUTE FUNCTION slow_group()"""


def behind_a_slow_writer(db, writer, other, *callers):
    """Runs the callers while a writer holds the lock, sleeping as it creates a group with another member, so that they
    join its transaction."""
    db.execute(SLOW_GROUPS)
    ahead = background(lambda: writer.post("/v1/conversations", {"kind": "group", "title": "slow", "member_ids": [other.id]}))
    sleeping = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'PgSleep'"
    eventually(lambda: db.value(sleeping))
    behind = [background(caller) for caller in callers]
    return ahead.result(), [future.result() for future in behind]


# How each doomed commit fails, and what its callers are told: a lost connection is an outage, which a retry settles.
DOOMED_COMMITS = {
    "a check at the commit fails": ("RAISE 'injected failure'", 500),
    "the connection is lost during the commit": ("PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5)", 503),
}


@pytest.mark.parametrize(("doom", "status"), DOOMED_COMMITS.values(), ids=DOOMED_COMMITS)
def test_no_answer_rests_on_a_commit_that_failed(db, org, alice, bob, doom, status):
    """A send and its retry share a transaction whose commit fails: the one stored the message, the other found it
    there before the commit, and neither may say that it is stored."""
    group = org.conversation(alice, bob)
    db.execute(
        f"""CREATE FUNCTION doomed() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN IF NEW.body->>'text' = 'doomed' THEN {doom}; END IF; RETURN NULL; END $$;
            CREATE CONSTRAINT TRIGGER doomed AFTER INSERT ON messages DEFERRABLE INITIALLY DEFERRED
              FOR EACH ROW EXECUTE FUNCTION doomed();
            CREATE SEQUENCE stored;
            CREATE FUNCTION stored() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN PERFORM nextval('stored'); RETURN NEW; END $$;
            CREATE TRIGGER stored BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION stored()"""
    )
    body = {"client_message_id": "once", "kind": "text", "body": {"text": "doomed"}}

    def sending():
        return bob.post(f"/v1/conversations/{group}/messages", body)

    ahead, replies = behind_a_slow_writer(db, alice, bob, sending, sending)

    assert ahead.status == status
    assert [reply.status for reply in replies] == [status, status]
    assert db.value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM stored") == 1, "both sends stored the message: neither replayed it"
    assert db.value("SELECT count(*) FROM messages") == 0
    assert alice.get(f"/v1/conversations/{group}/messages").ok()["items"] == []
    db.execute("DROP TRIGGER doomed ON messages")
    assert sending().created()["seq"] == 1


def test_each_writer_works_at_an_instant_of_its_own(db, org, alice, bob):
    """A writer's rows share the instant at which its turn began, not the start of the transaction that it shares
    with the writer before it, and not the start of each statement."""
    group = org.conversation(alice, bob)
    db.execute(
        """CREATE TABLE began (at timestamptz);
           CREATE FUNCTION began() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN INSERT INTO began VALUES (now()); RETURN NULL; END $$;
           CREATE TRIGGER began AFTER INSERT ON messages FOR EACH ROW EXECUTE FUNCTION began()"""
    )
    ahead, [reply] = behind_a_slow_writer(db, alice, bob, lambda: send(bob, group, "behind"))
    reply.created()

    turn = db.value("SELECT created_at FROM conversations WHERE id = %s", ahead.created()["id"])
    [stored] = db.column("SELECT created_at FROM messages")
    assert set(db.column("SELECT created_at FROM events WHERE type = 'message.created'")) == {stored}
    assert db.value("SELECT at FROM began") <= turn, "the send did not share the slow writer's transaction"
    assert (stored - turn).total_seconds() > 1


SLOW_FOR = """CREATE FUNCTION slow_for() RETURNS trigger LANGUAGE plpgsql AS $$
              BEGIN
                IF current_setting('parlivox.actor_id', true) = TG_ARGV[0] THEN PERFORM pg_sleep(TG_ARGV[1]::float8); END IF;
                RETURN NULL;
              END $$"""


@pytest.mark.settings(DATABASE_REQUEST_TIMEOUT_SECONDS=2)
@pytest.mark.parametrize("cut_first", [False, True], ids=["kept part first", "cut part first"])
def test_a_part_short_of_its_bound_fails_alone_and_the_parts_beside_it_are_kept(server, db, org, cut_first):
    """Sends share a commit behind a slow one, each with less time left than a round trip may last. One of them writes
    its message and its events a second each: either fits what it has left, both do not. The database ends that send's
    writes at its bound, and it alone fails; the send beside it, before or after it, is kept and answered, and none of
    it is an outage."""
    ahead, kept, cut = org.person("ahead"), org.person("kept"), org.person("cut")
    group = org.conversation(ahead, kept, cut)
    db.execute(SLOW_FOR)
    db.execute(
        f"""CREATE TABLE sent_in (text text, transaction_id text);
            CREATE FUNCTION sent_in() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN INSERT INTO sent_in VALUES (NEW.body->>'text', pg_current_xact_id()::text); RETURN NULL; END $$;
            CREATE TRIGGER sent_in AFTER INSERT ON messages FOR EACH ROW EXECUTE FUNCTION sent_in();
            CREATE TRIGGER slow_ahead AFTER INSERT ON messages FOR EACH STATEMENT EXECUTE FUNCTION slow_for('{ahead.id}', '0.6');
            CREATE TRIGGER slow_message AFTER INSERT ON messages FOR EACH STATEMENT EXECUTE FUNCTION slow_for('{cut.id}', '1');
            CREATE TRIGGER slow_events AFTER INSERT ON events FOR EACH STATEMENT EXECUTE FUNCTION slow_for('{cut.id}', '1')"""
    )
    first = background(lambda: send(ahead, group, "ahead"))
    sleeping = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'PgSleep'"
    eventually(lambda: db.value(sleeping))
    if cut_first:
        cutting = background(lambda: send(cut, group, "cut"))
        time.sleep(0.8)  # into the cut send's turn, which joins the same transaction
        keeping = background(lambda: send(kept, group, "kept"))
    else:
        keeping = background(lambda: send(kept, group, "kept"))
        time.sleep(0.1)
        cutting = background(lambda: send(cut, group, "cut"))

    first.result().created()
    answered = keeping.result().created()
    cutting.result().refused(503, "database_unavailable")
    assert [message["id"] for message in history(kept, group) if message["body"]["text"] == "kept"] == [answered["id"]]
    assert sorted(db.column("SELECT body->>'text' FROM messages")) == ["ahead", "kept"]
    assert db.value("SELECT count(DISTINCT transaction_id) FROM sent_in") == 1, "the sends did not share a commit"
    assert [record for record in server.logs() if record["msg"].startswith("database") or record["level"] == "error"] == []


@pytest.mark.settings(DATABASE_QUERY_TIMEOUT_SECONDS=5)
def test_a_short_part_behind_slow_writes_of_the_part_before_is_ended_within_its_round_trip(server, db, org):
    """Behind a slow writer, a send whose last writes take 3 s shares a commit with a refusal's record, whose bound of
    5 s is no longer than a round trip's limit here, and whose own write hangs. The server ends that write at the
    record's bound, which it counts from the start of the record's own round trip, as the round trip's limit is: the
    record alone fails, the writers before it are kept, and nothing is told as an outage."""
    ahead, kept, refused = org.person("ahead"), org.person("kept"), org.person("refused")
    group = org.conversation(ahead, kept)
    db.execute(SLOW_FOR)
    db.execute(
        f"""CREATE TRIGGER slow_events AFTER INSERT ON events FOR EACH STATEMENT EXECUTE FUNCTION slow_for('{kept.id}', '3');
            CREATE FUNCTION stuck() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
              IF EXISTS (SELECT FROM messages WHERE body->>'text' = 'kept') THEN PERFORM pg_sleep(10); END IF;
              RETURN NULL;
            END $$;
            CREATE TRIGGER stuck AFTER INSERT ON management_audit FOR EACH STATEMENT EXECUTE FUNCTION stuck()"""
    )

    def keeping():
        return send(kept, group, "kept")

    def recording():
        time.sleep(0.1)  # behind the send
        return refused.post("/v1/members", {"username": "robot", "display_name": "Robot", "kind": "agent"})

    created, [sent, recorded] = behind_a_slow_writer(db, ahead, kept, keeping, recording)
    created.created()
    sent.created()
    recorded.refused(503, "audit_unavailable")
    assert [message["body"]["text"] for message in history(kept, group)] == ["kept"]
    assert db.value("SELECT count(*) FROM management_audit") == 0, "the record did not share the send's transaction"
    assert [record for record in server.logs() if record["msg"].startswith("database") or record["level"] == "error"] == []
