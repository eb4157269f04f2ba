"""Settings, migrations, the first organisation, and shutdown."""

import signal
import socket
import stat

import pytest
from psycopg.conninfo import make_conninfo

from support import eventually
from support.chat import seed_file, send
from support.files import upload

MIGRATION_LOCK = 847203
PASSWORD = "a bootstrap password"


def failed_start(launch, **settings):
    """The log record with which a start gives up."""
    server = launch(wait=False, **settings)
    assert server.wait_for_exit() == 1
    assert "hunter2" not in server.output
    record = server.logs()[-1]
    assert record["level"].lower() == "error"
    return record


def log_in(server, org_slug, username, password):
    body = {"org_slug": org_slug, "username": username, "password": password, "device_id": "desk"}
    return server.client().post("/v1/auth/login", body)


def empty(db):
    db.execute("DROP SCHEMA public CASCADE; CREATE SCHEMA public")


def schema(db):
    return db.column(
        """SELECT concat_ws(' ', table_name, column_name, data_type, is_nullable, column_default)
             FROM information_schema.columns WHERE table_schema = 'public'
           UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public'
           UNION ALL SELECT conname || pg_get_constraintdef(oid) FROM pg_constraint
             WHERE connamespace = 'public'::regnamespace
           UNION ALL SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal
           ORDER BY 1"""
    )


def test_a_failed_start_says_why_and_keeps_secrets(launch, db, server, tmp_path):
    (tmp_path / "file").touch()
    unknown_database = make_conninfo(db.url, dbname="missing", password="hunter2")
    no_server = make_conninfo(db.url, host=str(tmp_path), password="hunter2")  # a socket directory with nobody in it
    invalid = {"setting": "DATABASE_URL"}
    unreachable = {"error": True, "setting": "DATABASE_URL"}
    short = {"setting": "BOOTSTRAP_PASSWORD", "reason": "must be 12 to 72 bytes long"}
    blank = {"setting": "BOOTSTRAP_ORG", "reason": "must not be blank, longer than 100 bytes, or hold NUL"}
    for settings, message, said in [
        ({"DATABASE_URL": None}, "DATABASE_URL required", {}),
        ({"DATABASE_URL": ""}, "DATABASE_URL required", {}),
        ({"DATABASE_URL": "postgres://me:hunter2%zz@localhost/db"}, "database configuration invalid", invalid),
        ({"DATABASE_URL": no_server}, "database unreachable", unreachable),
        ({"DATABASE_URL": unknown_database}, "database unreachable", unreachable),
        ({"FILE_ROOT": tmp_path / "file" / "below"}, "database migration failed", {"error": True}),
        ({"BOOTSTRAP_PASSWORD": "hunter2" + "x" * 4}, "bootstrap failed", short),
        ({"BOOTSTRAP_PASSWORD": "hunter2" + "x" * 66}, "bootstrap failed", short),
        ({"BOOTSTRAP_PASSWORD": PASSWORD, "BOOTSTRAP_ORG": " "}, "bootstrap failed", blank),
        ({"LISTEN_ADDR": server.address}, "http server failed", {"error": True, "setting": "LISTEN_ADDR"}),
        ({"LISTEN_ADDR": "127.0.0.1:99999"}, "http server failed", {"error": True, "setting": "LISTEN_ADDR"}),
    ]:
        record = failed_start(launch, **settings)
        attributes = {key: value for key, value in record.items() if key not in ("time", "level", "msg")}
        if "error" in attributes:
            attributes["error"] = True  # a text that the start-up may quote, secrets aside
        assert (record["msg"], attributes) == (message, said), settings
    assert db.all("SELECT * FROM orgs") == []


def test_the_file_root_is_created_private(launch, tmp_path):
    launch(FILE_ROOT=None)
    assert stat.S_IMODE((tmp_path / "data" / "files").stat().st_mode) == 0o700


def setting_lines(server):
    """The start's warnings about settings, each as its message and attributes."""
    return [
        {key: value for key, value in record.items() if key not in ("time", "level")}
        for record in server.logs()
        if record["level"] == "warn" and record["msg"].startswith("setting")
    ]


def ignored(server):
    """The settings that the start told it had ignored, with the range and the default that it gave."""
    lines = [line for line in setting_lines(server) if line["msg"] == "setting ignored"]
    said = {line["setting"]: (line["reason"], line["default"]) for line in lines}
    assert len(said) == len(lines), "a setting was told twice"
    return said


def test_numbers_are_strictly_decimal_and_never_overflow(server, db, alice):
    for offline_seconds, silent_for, online, taken in [
        ("+5", 20, False, True),
        ("+5", 3, True, True),
        (" 5", 20, True, False),
        ("5e0", 20, True, False),
        ("0", 20, True, False),
        ("9223372036854775808", 100, False, False),
        ("9223372036854775807", 100, True, True),
    ]:
        server.restart(OFFLINE_SECONDS=offline_seconds)
        db.execute("UPDATE users SET last_seen = now() - %s * interval '1 second'", silent_for)
        assert alice.get("/v1/me").ok()["user"]["online"] == online, offline_seconds
        assert list(ignored(server)) == ([] if taken else ["OFFLINE_SECONDS"]), offline_seconds


LARGEST = 2**63 - 1


def from_up(least, note=""):
    return f"must be a whole number from {least} up{note}"


def to_an_hour():
    return "must be a whole number from 1 to 3600"


# Each numeric setting: its default, the range that it takes, and a value of each kind that gives the default.
NUMBERS = {
    "MAX_UPLOAD_BYTES": (104857600, from_up(1), "hunter2", "0"),
    "FILE_STORAGE_LIMIT_BYTES": (0, from_up(0, ", 0 for no limit"), " 5", "-1"),
    "FILE_RETENTION_DAYS": (7, from_up(0), "5e0", "-1"),
    "DATABASE_QUERY_TIMEOUT_SECONDS": (10, to_an_hour(), "0x10", "3601"),
    "DATABASE_POOL_TIMEOUT_SECONDS": (5, to_an_hour(), "1_000", "0"),
    "DATABASE_LOCK_TIMEOUT_SECONDS": (10, to_an_hour(), "5 ", "-1"),
    "DATABASE_REQUEST_TIMEOUT_SECONDS": (15, to_an_hour(), "1.0", str(LARGEST)),
    "HEARTBEAT_SECONDS": (30, from_up(1), "++5", "-9223372036854775808"),
    "OFFLINE_SECONDS": (90, from_up(1), str(LARGEST + 1), "0"),
    "AGENT_STREAK_LIMIT": (20, from_up(1), "\u0665", "-20"),
}
IN_RANGE_AT_MOST = {name: 3600 if reason == to_an_hour() else LARGEST for name, (_, reason, *_) in NUMBERS.items()}


def test_every_number_not_taken_gives_its_default_with_one_warning_and_the_largest_ones_serve(server, db, alice, agent):
    """The largest number in each range is taken, and overflows nothing that it feeds."""
    cited = seed_file(alice)
    message = send(alice, alice.org.conversation(alice)).created()
    db.update("messages", message["id"], kind="file", body={"file_id": cited})
    db.execute("UPDATE file_versions SET created_at = now() - interval '8 days'")
    retention_runs = "SELECT count(*) FROM media_retention_runs WHERE finished_at IS NOT NULL AND error_code = ''"

    all_said = {name: (reason, default) for name, (default, reason, *_) in NUMBERS.items()}
    for kind, settings, said in [
        ("unparsable", {name: values[2] for name, values in NUMBERS.items()}, all_said),
        ("out of range", {name: values[3] for name, values in NUMBERS.items()}, all_said),
        ("empty", dict.fromkeys(NUMBERS, ""), {}),
        ("largest", IN_RANGE_AT_MOST, {}),
    ]:
        largest = kind == "largest"
        db.execute("DELETE FROM media_retention_runs; UPDATE file_versions SET expired_at = NULL")
        server.restart(**settings)
        assert ignored(server) == said, kind
        assert "hunter2" not in server.output

        document = alice.get("/.well-known/parlivox.json").ok()
        assert document["media_messages"]["max_upload_bytes"] == 104857600, kind
        upload(alice, bytes(10)).created()  # with no quota, or the largest
        alice.post("/v1/presence").ok()  # a write, whose waits PostgreSQL takes as set
        db.execute("UPDATE users SET last_seen = now() - interval '100 seconds'")
        assert alice.get("/v1/me").ok()["user"]["online"] == largest, kind
        events = alice.socket()
        events.send({"type": "ping"})
        events.receive("pong")
        eventually(lambda: db.value(retention_runs) == 1)
        expired = db.value("SELECT expired_at IS NOT NULL FROM file_versions WHERE file_id = %s", cited)
        assert expired != largest, kind
        # Past the streak limit, an agent is refused rather than failed, even at the largest count that fits.
        group = alice.org.conversation(alice, agent, agent_streak=2**31 - 2 if largest else 19)
        send(agent, group).created()
        send(agent, group).refused(409, "automation_paused")


def test_simultaneous_starts_build_one_schema_and_a_restart_keeps_it(launch, db):
    migrated = schema(db)
    empty(db)
    with db.lock(MIGRATION_LOCK):
        servers = [launch(wait=False, BOOTSTRAP_PASSWORD=PASSWORD) for _ in range(2)]
        eventually(lambda: db.lock_waiters() == 2)
        assert schema(db) == []
    for server in servers:
        server.wait_until_listening()
    servers[0].restart()

    assert schema(db) == migrated
    assert db.column("SELECT version FROM schema_migrations") == [1]
    assert db.column("SELECT username FROM users") == ["admin"]


def test_old_clock_defaults_move_to_the_writers_instant_once(server, db):
    migrated, defaults = schema(db), "SELECT oid FROM pg_attrdef ORDER BY oid"
    kept = db.column(defaults)
    server.restart()
    assert db.column(defaults) == kept  # a start that finds nothing to move alters no table

    db.execute(
        """ALTER TABLE events ALTER COLUMN created_at SET DEFAULT statement_timestamp();
           ALTER TABLE agent_self_tests ALTER COLUMN expires_at SET DEFAULT now() + interval '10 minutes';
           ALTER TABLE management_audit ALTER COLUMN created_at SET DEFAULT clock_timestamp()"""
    )
    assert schema(db) != migrated
    server.restart()
    assert schema(db) == migrated


def test_the_schema_has_no_function_that_a_query_can_call_to_write(server, db):
    """A read bound to a text that no stored text can hold is not sent, which loses nothing only while no read can call
    a function of ours that writes: the schema's own functions are triggers, or declared not to change the database,
    which the database then holds them to."""
    ours = "SELECT proname FROM pg_proc WHERE pronamespace = 'public'::regnamespace"
    assert db.column(f"{ours} AND prorettype <> 'trigger'::regtype AND provolatile = 'v'") == []
    assert db.column(f"{ours} AND prorettype <> 'trigger'::regtype") == ["parlivox_now"]
    assert db.column(ours) != []


def test_a_failing_script_undoes_the_earlier_ones(launch, db):
    empty(db)
    db.execute("CREATE TABLE management_audit (unexpected integer)")
    before = schema(db)

    assert failed_start(launch)["error"].startswith("migration management.sql: ")
    assert schema(db) == before


def test_every_start_applies_the_history_policy_and_peoples_video_flags(server, db, alice, agent):
    def policy(setting):
        server.restart(TERMINAL_HISTORY_ENABLED=setting)
        return tuple(db.one("SELECT enabled, first_enabled_at FROM terminal_history_policy").values())

    def warned():
        return ignored(server).get("TERMINAL_HISTORY_ENABLED") == ("only the exact text true turns it on", False)

    db.update("users", alice.id, video_output=False)
    assert policy("TRUE") == (False, None) and warned()
    assert db.column("SELECT id FROM users WHERE video_input AND video_output") == [alice.id]

    enabled, first = policy("true")
    assert enabled and first and not warned()
    assert policy("1") == (False, first) and warned()
    assert policy("true") == (True, first)
    assert policy("false") == (False, first) and not warned()


def test_settings_that_cut_each_other_short_are_told_once_by_both_names(server, alice):
    request_bound = {"by": "DATABASE_REQUEST_TIMEOUT_SECONDS", "reason": "ends with the request's bound, at 15 s"}
    server.restart(
        DATABASE_QUERY_TIMEOUT_SECONDS=16,
        DATABASE_POOL_TIMEOUT_SECONDS=3600,
        DATABASE_LOCK_TIMEOUT_SECONDS=30,
        HEARTBEAT_SECONDS=1,
        OFFLINE_SECONDS=1,
    )
    assert setting_lines(server) == [
        {"msg": "setting cut short", "setting": f"DATABASE_{wait}_TIMEOUT_SECONDS"} | request_bound
        for wait in ("QUERY", "POOL", "LOCK")
    ] + [
        {
            "msg": "setting cut short",
            "setting": "HEARTBEAT_SECONDS",
            "by": "OFFLINE_SECONDS",
            "reason": "a socket whose client only answers pings is closed when its next ping is due",
        }
    ]
    assert alice.socket().drain() == ([], (1001, "heartbeat timeout"))  # as it was told

    server.restart(
        DATABASE_QUERY_TIMEOUT_SECONDS=30, DATABASE_POOL_TIMEOUT_SECONDS=29, DATABASE_REQUEST_TIMEOUT_SECONDS=30,
        OFFLINE_SECONDS=2,
    )
    assert setting_lines(server) == []


def test_list_entries_with_blanks_are_compared_as_written_and_told_by_name(server, anonymous):
    origin = "https://app.example"
    blanks = {"msg": "setting entry has blanks", "reason": "entries are compared as written, blanks too"}

    def preflight():
        return anonymous.request("OPTIONS", "/v1/nowhere", headers={"Origin": origin}).status == 204

    server.restart(ALLOWED_ORIGINS=f"https://other.example, {origin}", AUTHORIZATION_DISABLED_ACTIONS="hunter2\t,x")
    assert setting_lines(server) == [
        blanks | {"setting": name} for name in ("ALLOWED_ORIGINS", "AUTHORIZATION_DISABLED_ACTIONS")
    ]
    assert "hunter2" not in server.output and not preflight()

    server.restart(ALLOWED_ORIGINS=f"https://other.example,,{origin}", AUTHORIZATION_DISABLED_ACTIONS="mail.send")
    assert setting_lines(server) == [] and preflight()


def test_bootstrap_creates_each_organisation_once(launch):
    server = launch(BOOTSTRAP_PASSWORD=PASSWORD)
    first = log_in(server, "morvanta", "admin", PASSWORD).ok()
    assert (first["org"]["name"], first["user"]["role"], first["user"]["display_name"]) == (
        "Morvantek",
        "admin",
        "admin",
    )

    longest = "密" * 24
    server.restart(BOOTSTRAP_PASSWORD=longest)
    log_in(server, "morvanta", "admin", longest).refused(401, "invalid_credentials")
    assert log_in(server, "morvanta", "admin", PASSWORD).ok()["user"]["id"] == first["user"]["id"]

    server.restart(BOOTSTRAP_ORG="Second Org", BOOTSTRAP_NAME="第二", BOOTSTRAP_USER="root")
    assert log_in(server, "Second Org", "root", longest).ok()["org"]["name"] == "第二"


def refuses_connections(server):
    host, port = server.address.split(":")
    with socket.socket() as probe:
        return probe.connect_ex((host, int(port))) != 0


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=lambda number: number.name)
def test_a_signal_lets_requests_finish_without_waiting_for_idle_connections(server, db, alice, number):
    events = alice.socket()
    events.send({"type": "ping"})
    events.receive("pong")
    idle = server.raw()
    idle.send_head("GET", "/healthz").reply().ok()

    with db.queued(lambda: alice.post("/v1/presence")) as request:
        server.process.send_signal(number)
        eventually(lambda: refuses_connections(server))
        server.process.send_signal(number)
        assert idle.rest() == b""

    request.result().ok()
    server.process.wait(timeout=8)  # Less than the grace period, which the open socket must not use up.
    assert server.wait_for_exit() == 0


def test_shutdown_gives_up_on_a_stuck_request(server, db, alice):
    with db.queued(lambda: alice.post("/v1/presence")):
        server.stop()
    assert db.value("SELECT last_seen FROM users") is None
