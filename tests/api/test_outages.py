"""A database that freezes, loses its sessions, restarts, crashes, runs out of connection slots or loses a commit's
connection: every request is answered in time, as its success or as 503 database_unavailable, and nothing that was
answered is lost or doubled."""

import os
import statistics
import tempfile
import time
from collections import Counter, namedtuple
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager, suppress
from datetime import datetime, timezone
from functools import partial
from pathlib import Path

import httpx
import pytest

from support import UpgradeRefused, at_work, background, eventually, new_id
from support.chat import send
from support.cluster import OwnCluster
from support.system import fill, small_file_system

LIMIT = 2  # seconds, of each kind of wait on the database
pytestmark = pytest.mark.settings(
    DATABASE_QUERY_TIMEOUT_SECONDS=LIMIT, DATABASE_POOL_TIMEOUT_SECONDS=LIMIT, DATABASE_LOCK_TIMEOUT_SECONDS=LIMIT
)
PASSWORD = "correct horse battery"
LOGIN_PAUSE = 2  # seconds between one account's logins, which stay under the limit of attempts a minute


@pytest.fixture
def db(request):
    """A cluster of the test's own, which the server uses, with the settings of the test's `cluster` marker."""
    marker = request.node.get_closest_marker("cluster")
    settings = marker.kwargs if marker else {}
    with tempfile.TemporaryDirectory() as directory, OwnCluster(directory, **settings) as cluster:
        yield cluster


Answer = namedtuple("Answer", "kind member key started seconds reply")

SUCCESS = {"send": 201, "history": 200, "me": 200, "login": 200, "ack": 200}


def status(reply):
    """That of a reply, or None for a request that was not answered."""
    return getattr(reply, "status", None)


def unavailable(reply):
    return (
        status(reply) == 503
        and reply.json()["error"]["code"] == "database_unavailable"
        and reply.headers.get("Retry-After") == "5"
    )


def misanswered(answers):
    """Those that were neither the success of their kind nor 503 database_unavailable with Retry-After."""
    return [
        (answer.kind, answer.reply)
        for answer in answers
        if status(answer.reply) != SUCCESS[answer.kind] and not unavailable(answer.reply)
    ]


def timed(kind, member, key, request):
    """The answer to a request, or the error of one that was not answered, with the time that it took."""
    started = time.monotonic()
    try:
        reply = request()
    except httpx.TransportError as error:
        reply = error
    return Answer(kind, member, key, started, time.monotonic() - started, reply)


class Load:
    """Members of one group who each send, read its history, read their profile and log in, without pause, and keep
    every answer with the time that it took."""

    def __init__(self, org, kinds, *others):
        self.members = [org.person(f"member{number}", password=PASSWORD) for number in range(4)]
        self.conversation = org.conversation(*self.members, *others)
        self.kinds = kinds
        self.answers = []

    def ask(self, member, kind):
        key = new_id()
        return timed(kind, member, key, lambda: getattr(self, f"_{kind}")(member, key))

    def _send(self, member, key):
        return send(member, self.conversation, key, client_message_id=key)

    def _history(self, member, _):
        return member.get(f"/v1/conversations/{self.conversation}/messages", params={"limit": 20})

    def _me(self, member, _):
        return member.get("/v1/me")

    def _login(self, member, _):
        login = {"org_slug": member.org.slug, "username": member.username, "password": PASSWORD, "device_id": "laptop"}
        return member.server.client().post("/v1/auth/login", login)

    def succeeded(self, kind):
        return sum(answer.kind == kind and status(answer.reply) == SUCCESS[kind] for answer in self.answers)

    def running(self):
        work = [partial(self._work, member, kind) for member in self.members for kind in self.kinds]
        return at_work(work, self.await_progress)

    def await_progress(self):
        """Until every kind has succeeded again a few times."""
        before = {kind: self.succeeded(kind) for kind in self.kinds}
        eventually(lambda: all(self.succeeded(kind) > before[kind] + 2 for kind in self.kinds))

    def await_answers(self, since):
        """Until every kind has been answered to a request that started at `since` or later, or the patience of any
        wait has run out: the caller checks which kinds were. A login starts only LOGIN_PAUSE after the one before, and
        a freeze brings the members' logins into step, each refused as its wait for a connection runs out, so a fixed
        wait shorter than a pause and a login may see none of them."""
        with suppress(AssertionError):
            eventually(lambda: {answer.kind for answer in self.answers if answer.started >= since} == set(self.kinds))

    def _work(self, member, kind, stop):
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            answer = self.ask(member, kind)
            self.answers.append(answer)
            if kind == "login":
                stop.wait(max(LOGIN_PAUSE - answer.seconds, 0))

    def verify_sends(self):
        """Sends answered 201 are stored once as answered; the others, sent again with their key, are stored once."""
        sends = [answer for answer in self.answers if answer.kind == "send"]
        retried = {answer.key: self._send(answer.member, answer.key) for answer in sends if status(answer.reply) != 201}
        assert [(key, reply) for key, reply in retried.items() if reply.status not in (200, 201)] == []

        stored = whole_history(self.members[0], self.conversation)
        assert [message["seq"] for message in stored] == list(range(1, len(stored) + 1))
        copies = Counter(message["client_message_id"] for message in stored)
        wrong = [(answer.key, answer.reply, retried.get(answer.key), copies[answer.key]) for answer in sends
                 if copies[answer.key] != 1]
        assert wrong == [], "(key, answer, answer to the retry, copies stored)"
        by_key = {message["client_message_id"]: message for message in stored}
        answered = [answer.reply.json() for answer in sends if status(answer.reply) == 201]
        assert [message for message in answered if by_key[message["client_message_id"]] != message] == []


def whole_history(reader, conversation):
    messages = []
    for _ in range(1000):
        page = {"after_seq": len(messages), "limit": 200}
        if not (items := reader.get(f"/v1/conversations/{conversation}/messages", params=page).ok()["items"]):
            return messages
        messages += items
    raise AssertionError("the history did not end")


# Seconds within which a request is answered, although the database does not answer at all: the waits that it may go
# through in turn, each within its limit (for a pooled connection, for a writer its turn at the write lock, for a
# round trip), and one more second.
BOUND = {"history": 2 * LIMIT + 1, "me": 2 * LIMIT + 1, "send": 3 * LIMIT + 1, "login": 3 * LIMIT + 1}
FREEZE = 8  # seconds, more than any bound


def test_a_frozen_database_is_answered_in_time_and_works_again_once_thawed(server, db, org):
    load = Load(org, ("send", "history", "me", "login"))
    with load.running():
        with db.frozen():
            time.sleep(FREEZE)
        thawed = time.monotonic()
        load.await_answers(since=thawed + 1)

    assert misanswered(load.answers) == []
    assert any(unavailable(answer.reply) for answer in load.answers), "the freeze was never felt"
    late = [(answer.kind, round(answer.seconds, 1), status(answer.reply)) for answer in load.answers
            if answer.seconds > BOUND[answer.kind]]
    assert late == []
    after = [answer for answer in load.answers if answer.started >= thawed + 1]
    assert {answer.kind for answer in after} == set(load.kinds)
    assert [(answer.kind, answer.reply) for answer in after if status(answer.reply) != SUCCESS[answer.kind]] == []
    load.verify_sends()
    told = [record["msg"] for record in server.logs() if record["msg"].startswith("database")]
    assert told == ["database unreachable", "database reachable again"]


FAULTS = {
    "sessions ended": OwnCluster.end_backends,
    "fast restart": OwnCluster.restart,
    "crash and recovery": OwnCluster.crash_and_recover,
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS)
def test_sessions_lost_by_the_database_cost_no_member_a_refusal_nor_a_message(server, db, org, fault):
    load = Load(org, ("send", "history", "me"))
    with load.running():
        for _ in range(5):
            fault(db)
            load.await_progress()

    assert misanswered(load.answers) == []
    assert any(unavailable(answer.reply) for answer in load.answers), "the fault was never felt"
    load.verify_sends()


@pytest.mark.cluster(max_connections=20)
def test_a_database_without_a_free_connection_slot_is_unavailable_until_one_frees(server, db, org):
    load = Load(org, ("send", "history", "me", "login"))
    member = load.members[0]
    assert misanswered([load.ask(member, kind) for kind in load.kinds]) == []

    with db.full():
        refused = [load.ask(member, kind) for kind in load.kinds]
    assert [(answer.kind, answer.reply) for answer in refused if not unavailable(answer.reply)] == []
    eventually(lambda: status(load.ask(member, "me").reply) == 200)
    answers = [load.ask(member, kind) for kind in load.kinds]
    assert [(answer.kind, answer.reply) for answer in answers if status(answer.reply) != SUCCESS[answer.kind]] == []
    assert server.logs("request failed") == []


AWAITING_STANDBY = "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"


@pytest.mark.cluster(synchronous_standby_names="nobody", synchronous_commit="local")
def test_a_send_whose_commit_is_not_answered_in_time_is_unavailable_and_its_retry_finds_it(server, db, org):
    """The commit is durable here, but waits for a standby that never comes: it is still under way when the server
    gives up waiting, so nobody can tell yet whether it will hold. Once its session has ended, it holds."""
    load = Load(org, ("send",))
    db.execute(
        """CREATE FUNCTION await_standby() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN PERFORM set_config('synchronous_commit', 'on', true); RETURN NEW; END $$;
           CREATE TRIGGER await_standby BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION await_standby()"""
    )
    answer = load.ask(load.members[0], "send")
    waiting = db.column(f"SELECT pg_terminate_backend(pid, 10000) FROM ({AWAITING_STANDBY}) waiting")
    db.execute("DROP TRIGGER await_standby ON messages")

    assert unavailable(answer.reply) and answer.seconds <= BOUND["send"], answer
    assert waiting == [True]  # it had held the write lock since
    assert db.value("SELECT count(*) FROM messages") == 1
    load.answers.append(answer)
    load.verify_sends()


CRASHES = {
    # The whole cluster stops and starts again.
    "crash and recovery": lambda db, backend: db.crash_and_recover(),
    # As the out-of-memory killer would: the cluster ends every session and recovers, but its postmaster lives on.
    "one backend killed": lambda db, backend: db.kill_backend(backend),
}


@pytest.mark.cluster(wal_writer_delay="10s")  # so that a transaction's writes reach the disk only with a commit
@pytest.mark.parametrize("crash", CRASHES.values(), ids=CRASHES)
def test_writers_whose_shared_commit_is_lost_in_a_crash_are_not_answered_as_kept(server, db, org, crash):
    """A send joins the transaction of a slow group creation, and the crash comes while their commit runs its deferred
    checks, before anything of the transaction is on disk. So its id is given out again once the cluster has
    recovered, to writers that come right after: that a transaction of that id committed says nothing of theirs."""
    load = Load(org, ("send",))
    db.execute(
        """CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN IF NEW.title = 'slow' THEN PERFORM pg_sleep(1.5); END IF; RETURN NEW; END $$;
           CREATE TRIGGER slow BEFORE INSERT ON conversations FOR EACH ROW EXECUTE FUNCTION slow();
           CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN PERFORM pg_sleep(5); RETURN NULL; END $$;
           CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON messages DEFERRABLE INITIALLY DEFERRED
             FOR EACH ROW EXECUTE FUNCTION slow_commit()"""
    )
    owner, other = load.members[:2]
    group = {"kind": "group", "title": "slow", "member_ids": [other.id]}
    sleeping = "SELECT pid, backend_xid::text::bigint AS xid FROM pg_stat_activity WHERE wait_event = 'PgSleep'"
    creating = background(lambda: timed("group", owner, None, lambda: owner.post("/v1/conversations", group)))
    eventually(lambda: db.all(sleeping))
    sending = background(lambda: load.ask(other, "send"))
    [committing] = eventually(lambda: db.all(f"{sleeping} AND query = 'COMMIT'"))
    xid = committing["xid"]
    crash(db, committing["pid"])
    for _ in range(1000):
        if db.value("SELECT pg_current_xact_id()::text::bigint") >= xid:
            break
    answers = [creating.result(), sending.result()]
    db.execute("DROP TRIGGER slow ON conversations; DROP TRIGGER slow_commit ON messages")

    # One that crashed would read as aborted: another transaction has the id, and may still be under way.
    reused = ("committed", "in progress")
    assert db.value("SELECT pg_xact_status(%s::text::xid8)", xid) in reused, "the id was not given out again"
    assert db.value("SELECT count(*) FROM conversations WHERE title = 'slow'") == 0
    assert [(answer.kind, answer.reply) for answer in answers if not unavailable(answer.reply)] == []
    load.answers.append(answers[1])
    load.verify_sends()


class Acknowledger:
    """A member who reads its events on a socket, connecting again from the last one it got whenever the socket ends,
    and meanwhile acknowledges the last one it got without pause: by a frame, and by POST /v1/events/ack."""

    def __init__(self, member):
        self.member = member
        self.received, self.errors, self.upgrades, self.acks = [], [], [], []
        self.socket = None
        self.last = None  # the newest event of the stream, once nothing more is sent

    @contextmanager
    def listening(self):
        reading, acknowledging = background(self._read), background(self._acknowledge)
        try:
            yield
        finally:
            self.last = self.member.org.db.value("SELECT max(id) FROM events WHERE user_id = %s", self.member.id)
            reading.result()
            acknowledging.result()

    def _going_on(self, deadline):
        done = self.last is not None and self.received and self.received[-1] >= self.last
        return not done and time.monotonic() < deadline

    def _read(self):
        deadline = time.monotonic() + 60
        while self._going_on(deadline):
            try:
                self.socket = self.socket or self._connect()
                message = self.socket and self.socket.next()
            except (OSError, ConnectionError):
                message = None
            if message is None:
                self.socket = None
            elif message["type"] == "ping":
                self.socket.send({"type": "pong"})
            elif message["type"] == "error":
                self.errors.append(message)
            else:
                self.received.append(message["id"])

    def _connect(self):
        try:
            return self.member.socket(f"/v1/events/ws?cursor={self.received[-1] if self.received else 0}")
        except UpgradeRefused as refusal:
            self.upgrades.append(refusal.status)
            time.sleep(0.1)

    def _acknowledge(self):
        """Until once more after the last event came."""
        deadline, going_on = time.monotonic() + 60, True
        while going_on:
            going_on = self._going_on(deadline)
            if self.received:
                cursor, socket = self.received[-1], self.socket
                with suppress(OSError, ConnectionError, AttributeError):
                    socket.send({"type": "ack", "cursor": cursor})
                acknowledging = partial(self.member.post, "/v1/events/ack", {"cursor": cursor})
                self.acks.append(timed("ack", self.member, cursor, acknowledging))
            time.sleep(0.01)


@pytest.mark.settings(HEARTBEAT_SECONDS=1)
@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS)
def test_delivered_events_are_acknowledged_through_faults_and_arrive_once_in_order(server, db, org, fault):
    reader = org.person("reader")
    load = Load(org, ("send",), reader)
    acknowledger = Acknowledger(reader)
    with acknowledger.listening(), load.running():
        for _ in range(3):
            fault(db)
            load.await_progress()

    assert misanswered(acknowledger.acks) == []
    assert [error for error in acknowledger.errors if error != {"type": "error", "code": "database_unavailable"}] == []
    assert set(acknowledger.upgrades) <= {503}
    assert acknowledger.received == [event["id"] for event in reader.events()]
    assert db.value("SELECT ack_cursor FROM devices WHERE user_id = %s", reader.id) == acknowledger.received[-1]


def database_lines(server):
    return [record["msg"] for record in server.logs() if record["msg"].startswith("database")]


def back_within(answers, kind, since):
    """Seconds from `since` until a request of this kind that started then or later succeeded."""
    ended = [answer.started + answer.seconds for answer in answers
             if answer.kind == kind and answer.started >= since and status(answer.reply) == SUCCESS[kind]]
    return min(ended) - since


def assert_a_spell_told_once_each_way(server, load, ended, told):
    """Only successes and 503 with Retry-After, sends refused during the condition and working within 5 s of its end
    at `ended`, the log's two lines of the condition and no error line."""
    assert misanswered(load.answers) == []
    assert any(answer.kind == "send" and unavailable(answer.reply) for answer in load.answers)
    assert back_within(load.answers, "send", ended) < 5
    assert database_lines(server) == told
    assert [record for record in server.logs() if record["level"] == "error"] == []


def test_a_database_that_takes_no_writes_is_unavailable_until_it_does_and_told_once_each_way(server, db, org):
    """As after a failover to a standby, or an operator's switch: reads go on, and every write is refused."""
    load = Load(org, ("send", "history", "me", "login"))
    db.execute("SET default_transaction_read_only = off")  # the test's own session
    with load.running():
        db.execute("ALTER SYSTEM SET default_transaction_read_only = on")
        db.execute("SELECT pg_reload_conf()")
        eventually(lambda: server.logs("database read-only"))
        time.sleep(2)
        db.execute("ALTER SYSTEM RESET default_transaction_read_only")
        db.execute("SELECT pg_reload_conf()")
        writable = time.monotonic()
        load.await_progress()
        eventually(lambda: server.logs("database writable again"))

    assert_a_spell_told_once_each_way(server, load, writable, ["database read-only", "database writable again"])
    load.verify_sends()


def test_a_full_disk_of_the_database_is_unavailable_until_room_is_made_and_told_once_each_way(server, db, org):
    """The messages live on a file system of their own, which fills up; the write-ahead log still has room."""
    load = Load(org, ("send", "history", "me"))
    with tempfile.TemporaryDirectory() as mounts, small_file_system(Path(mounts) / "small", "4M", db.owner) as room:
        os.chmod(mounts, 0o755)  # for the cluster's owner to pass through
        db.execute(f"CREATE TABLESPACE small LOCATION '{room}'")
        db.execute("ALTER TABLE messages SET TABLESPACE small")
        filler = room / "filler"
        with load.running():
            fill(filler)
            eventually(lambda: server.logs("database disk full"))
            time.sleep(2)
            filler.unlink()
            freed = time.monotonic()
            load.await_progress()
            eventually(lambda: server.logs("database disk writable again"))
        db.execute("ALTER TABLE messages SET TABLESPACE pg_default")
        db.execute("DROP TABLESPACE small")

    assert_a_spell_told_once_each_way(server, load, freed, ["database disk full", "database disk writable again"])
    load.verify_sends()


def test_a_write_lock_held_elsewhere_is_told_once_as_such_and_clients_that_leave_are_no_fault(server, db, org):
    load = Load(org, ("send", "history", "me"))
    impatient = load.members[0]
    with load.running():
        with db.lock():  # from a session that is not the server's
            path = f"/v1/conversations/{load.conversation}/messages"
            for _ in range(10):  # each gives up before the limit of its wait for the lock
                message = {"client_message_id": new_id(), "kind": "text", "body": {"text": "impatient"}}
                with suppress(httpx.TimeoutException):
                    impatient.post(path, message, timeout=0.5)
            time.sleep(LIMIT)
        released = time.monotonic()
        load.await_progress()
        eventually(lambda: server.logs("database write lock granted again"))

    held = ["database write lock held too long", "database write lock granted again"]
    assert_a_spell_told_once_each_way(server, load, released, held)


@pytest.mark.settings(DATABASE_LOCK_TIMEOUT_SECONDS=3 * LIMIT)
def test_a_writer_waits_for_the_lock_for_as_long_as_the_lock_limit_and_no_longer(server, db, org):
    load = Load(org, ("send",))
    with db.lock():
        waiting = background(lambda: load.ask(load.members[0], "send"))
        time.sleep(2 * LIMIT)  # longer than a round trip may last
    kept = waiting.result()
    with db.lock():
        refused = load.ask(load.members[0], "send")

    assert status(kept.reply) == 201 and kept.seconds >= 2 * LIMIT, kept
    assert unavailable(refused.reply) and 3 * LIMIT - 0.5 <= refused.seconds <= 3 * LIMIT + 1, refused
    assert database_lines(server) == ["database write lock held too long"]
    load.answers += [kept, refused]
    load.verify_sends()


REQUEST_LIMIT = 3  # seconds, that a request may wait on the database in all
SLOW_WRITE = 1.5  # seconds, of each slow send's insert


@pytest.mark.settings(DATABASE_REQUEST_TIMEOUT_SECONDS=REQUEST_LIMIT)
def test_a_request_waits_on_the_database_no_longer_than_its_own_limit_in_all(server, db, org):
    """Slow sends share commits with quick ones. Each wait of a quick one (for its turn, behind the slow parts, and for
    the commit that it joined) is within its limit, but not their sum. Only the slow writes of the part just before,
    still under way as a part's turn comes, may add to that."""
    load = Load(org, ("send",))
    db.execute(
        f"""CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN IF NEW.body->>'text' = 'slow' THEN PERFORM pg_sleep({SLOW_WRITE}); END IF; RETURN NEW; END $$;
            CREATE TRIGGER slow BEFORE INSERT ON messages FOR EACH ROW EXECUTE FUNCTION slow()"""
    )

    def slow(member):
        key = new_id()
        return timed("send", member, key, lambda: send(member, load.conversation, "slow", client_message_id=key))

    def quick(member):
        return load.ask(member, "send")

    slow_answers = []
    for _ in range(3):
        running = [(background(partial(slow, member)), background(partial(quick, member))) for member in load.members]
        for slowly, quickly in running:
            slow_answers.append(slowly.result())
            load.answers.append(quickly.result())
    db.execute("DROP TRIGGER slow ON messages")

    answers = slow_answers + load.answers
    assert misanswered(answers) == []
    assert any(unavailable(answer.reply) for answer in answers), "no wait ran out"
    latest = REQUEST_LIMIT + SLOW_WRITE + 1
    late = [(round(answer.seconds, 1), status(answer.reply)) for answer in answers if answer.seconds > latest]
    assert late == []
    load.verify_sends()


ROBOT = {"username": "robot", "display_name": "Robot", "kind": "agent"}
RECORD_LIMIT = 5  # seconds, that recording a management refusal may take


def test_a_failure_that_a_frozen_database_cannot_record_is_withheld_in_time(server, db, org):
    """The database freezes while a management request writes: neither the write nor the record of its failure is
    answered, and the answer is the audit trail's own, within the limits of each, and the log tells the freeze."""
    admin = org.person("admin", role="admin")
    db.execute(
        """CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(1); RETURN NEW; END $$;
           CREATE TRIGGER slow BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION slow()"""
    )
    sleeping = "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'"
    creating = background(lambda: timed("members", admin, None, lambda: admin.post("/v1/members", ROBOT)))
    eventually(lambda: db.value(sleeping))
    with db.frozen():
        answer = creating.result()
    reply = answer.reply
    reply.refused(503, "audit_unavailable", "审计记录暂时无法保存，请稍后重试")
    assert reply.headers["Retry-After"] == "5"
    assert answer.seconds < LIMIT + RECORD_LIMIT + 1, answer.seconds

    eventually(lambda: server.logs("database reachable again"))
    db.execute("DROP TRIGGER slow ON users")
    requests = "SELECT action FROM management_audit WHERE action IN ('request.rejected', 'request.failed')"
    assert db.column(requests) == []
    assert db.column("SELECT id FROM users WHERE username = 'robot'") == []  # nothing of it was kept
    admin.post("/v1/members", ROBOT).created()
    assert database_lines(server) == ["database unreachable", "database reachable again"]
    assert [record for record in server.logs() if record["level"] == "error"] == []


GAP = 4  # seconds between meetings of a condition


def log_time(record):
    return datetime.fromisoformat(record["time"].replace("Z", "+00:00"))


def test_a_condition_met_now_and_then_is_one_spell_with_true_times_and_a_refusal_that_does_not_last_none(server, db, org):
    """Sends meet the condition every few seconds, and succeed in between, as do the sweeper's probes. A deadlock and
    a cancelled statement some seconds apart tell nothing; a disk that stays full is told once when it is first met,
    and once when it has gone unmet for long enough, with the seconds from its first meeting to its last."""
    alice, bob = org.person("alice"), org.person("bob")
    chat = org.conversation(alice, bob)

    def met(sqlstate):
        with db.failing("messages", sqlstate=sqlstate):
            send(alice, chat).refused(503, "database_unavailable", "数据库暂时不可用，请稍后重试")
        return datetime.now(timezone.utc)

    for sqlstate in ("40P01", "57014"):
        met(sqlstate)
        time.sleep(GAP)
        send(alice, chat).created()
    assert database_lines(server) == []

    meetings = []
    for _ in range(4):
        meetings.append(met("53100"))
        send(alice, chat).created()
        time.sleep(GAP)
    [begun] = server.logs("database disk full")
    assert database_lines(server) == ["database disk full"]  # no end while it is met every few seconds
    [ended] = eventually(lambda: server.logs("database disk writable again"), timeout=2 * GAP + 30)

    assert database_lines(server) == ["database disk full", "database disk writable again"]
    assert abs((log_time(begun) - meetings[0]).total_seconds()) < 1
    lasted = (meetings[-1] - meetings[0]).total_seconds()  # and the probe's first success after, in whole seconds
    assert int(lasted) <= ended["disk_full_seconds"] <= lasted + 2, (lasted, ended)
    assert [record for record in server.logs() if record["level"] == "error"] == []


POOL = 64  # connections that the server may hold
QUERY_LIMIT = 10  # seconds, longer than the slow reads below


@pytest.mark.settings(DATABASE_QUERY_TIMEOUT_SECONDS=QUERY_LIMIT, DATABASE_POOL_TIMEOUT_SECONDS=1)
def test_connections_all_in_use_for_a_moment_are_no_spell(server, db, org):
    """More readers at once than the server holds connections, each read slow for a moment: those that wait longest for
    a connection are refused, while the sweeper's probes find connections around them. That is no spell, and tells
    nothing, neither then nor once a round trip's limit has passed."""
    alice, bob = org.person("alice"), org.person("bob")
    chat = org.conversation(alice, bob)
    db.execute(
        """ALTER TABLE conversation_members RENAME TO kept_conversation_members;
           CREATE FUNCTION slow_members() RETURNS SETOF kept_conversation_members LANGUAGE plpgsql
             AS $$ BEGIN PERFORM pg_sleep(1.5); RETURN QUERY SELECT * FROM kept_conversation_members; END $$;
           CREATE VIEW conversation_members AS SELECT * FROM slow_members()"""
    )
    try:
        with ThreadPoolExecutor(POOL + 32) as readers:
            replies = list(readers.map(lambda _: alice.get(f"/v1/conversations/{chat}/messages"), range(POOL + 32)))
    finally:
        db.execute(
            """DROP VIEW conversation_members; DROP FUNCTION slow_members();
               ALTER TABLE kept_conversation_members RENAME TO conversation_members"""
        )

    assert [reply for reply in replies if reply.status != 200 and not unavailable(reply)] == []
    assert any(unavailable(reply) for reply in replies), "no wait for a connection ran out"
    alice.get(f"/v1/conversations/{chat}/messages").ok()
    time.sleep(QUERY_LIMIT + 3)  # past the round trip's limit, after which connections all in use would be told
    assert database_lines(server) == []


@pytest.mark.settings(DATABASE_REQUEST_TIMEOUT_SECONDS=1, DATABASE_LOCK_TIMEOUT_SECONDS=10)
def test_a_wait_for_the_write_lock_that_the_request_bound_ends_tells_nothing(server, db, org):
    """The lock is held elsewhere for less than its own limit: each send gives up at its own bound, which is no
    condition of the database's."""
    load = Load(org, ("send",))
    with db.lock():
        held = time.monotonic()
        refused = [load.ask(member, "send") for member in load.members[:3]]
        time.sleep(max(held + 4 - time.monotonic(), 0))
    kept = load.ask(load.members[0], "send")

    assert [answer.reply for answer in refused if not unavailable(answer.reply)] == []
    assert max(answer.seconds for answer in refused) < 1.5
    assert status(kept.reply) == 201
    assert [record for record in server.logs() if record["msg"].startswith("database") or record["level"] == "error"] == []
    load.answers += [*refused, kept]
    load.verify_sends()


@pytest.mark.cluster(max_connections=20)
def test_a_cluster_without_a_free_connection_slot_is_told_as_that_at_start_and_while_serving(server, launch, db, org):
    member = org.person("member")
    member.get("/v1/me").ok()
    with db.full():
        assert unavailable(member.get("/v1/me"))
        told = eventually(lambda: server.logs("database has no connection slot free"))
        starting = launch(wait=False)
        assert starting.wait_for_exit() == 1
        failed = starting.logs()[-1]
    eventually(lambda: server.logs("database connection slots free again"))
    member.get("/v1/me").ok()

    assert [{key: line[key] for key in ("level", "error_type", "sqlstate")} for line in told] == [
        {"level": "warn", "error_type": "pg::Error(53300)", "sqlstate": "53300"}
    ]
    assert (failed["level"], failed["msg"], failed["setting"]) == ("error", "database has no connection slot free", "DATABASE_URL")


# Of the database's own lock_timeout, when does a statement's wait for a row lock end: just before a round trip's
# limit, or at the database's setting where that is shorter.
ROW_LOCK_WAITS = {"none of the database's": ("0", 0.5), "a shorter one of the database's": ("100ms", 0.1)}


@pytest.mark.settings(DATABASE_QUERY_TIMEOUT_SECONDS=1)
@pytest.mark.parametrize(("own", "ends"), ROW_LOCK_WAITS.values(), ids=ROW_LOCK_WAITS)
def test_a_row_lock_held_by_another_session_is_told_as_such(server, db, org, own, ends):
    """An operator's open UPDATE holds the row that a send updates, once the send holds the write lock, for a few
    seconds in which sends keep coming."""
    load = Load(org, ("send", "history"))
    db.execute(f"ALTER SYSTEM SET lock_timeout = '{own}'")
    db.execute("SELECT pg_reload_conf()")
    try:
        with db.connect() as operator:
            operator.execute("BEGIN")
            operator.execute("UPDATE conversations SET title = title WHERE id = %s", [load.conversation])
            until = time.monotonic() + 3
            held = []
            while time.monotonic() < until:
                held.append(load.ask(load.members[len(held) % len(load.members)], "send"))
            read = load.ask(load.members[0], "history")
            operator.execute("ROLLBACK")
        released = time.monotonic()
        load.answers += [*held, load.ask(load.members[0], "send")]
        # The probe never touches those rows, so the spell ends only after a quiet period.
        eventually(lambda: server.logs("database row locks granted again"))
    finally:  # the cluster is shared: nothing of this is left to other tests, whatever became of this one
        db.execute("ALTER SYSTEM RESET lock_timeout")
        db.execute("SELECT pg_reload_conf()")

    assert [answer.reply for answer in held if not unavailable(answer.reply)] == []
    # Each wait ends at its limit; a slow build may add to some of them, not to most.
    waited = [answer.seconds for answer in held]
    assert min(waited) >= ends and statistics.median(waited) < ends + 0.3, [round(seconds, 2) for seconds in waited]
    assert status(read.reply) == 200
    [begun] = server.logs("database row lock held too long")
    assert (begun["error_type"], begun["sqlstate"]) == ("pg::Error(55P03)", "55P03")
    assert database_lines(server) == ["database row lock held too long", "database row locks granted again"]
    assert back_within(load.answers, "send", released) < 5
    load.verify_sends()
