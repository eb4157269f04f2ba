"""Settings, migrations, the first organisation, and shutdown."""

import signal
import socket
import stat

import pytest
from psycopg.conninfo import make_conninfo

from support import eventually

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


DATABASE_WAITS = [f"DATABASE_{kind}_TIMEOUT_SECONDS" for kind in ("QUERY", "POOL", "LOCK", "REQUEST")]


def test_a_number_out_of_range_stops_the_start_before_the_database_naming_its_setting(launch, db):
    def between(least, most):
        return f"must be a whole number from {least} to {most}"

    empty(db)
    largest = 2**63 - 1
    for setting, value, reason in [
        ("DATABASE_QUERY_TIMEOUT_SECONDS", "3000000", between(1, 3600)),  # more milliseconds than PostgreSQL takes
        ("DATABASE_POOL_TIMEOUT_SECONDS", "0", between(1, 3600)),
        ("DATABASE_LOCK_TIMEOUT_SECONDS", "-1", between(1, 3600)),
        ("DATABASE_REQUEST_TIMEOUT_SECONDS", "3601", between(1, 3600)),
        ("MAX_UPLOAD_BYTES", "0", between(1, largest)),
        ("FILE_STORAGE_LIMIT_BYTES", "-1", between(0, largest)),
        ("FILE_STORAGE_LIMIT_BYTES", str(largest + 1), between(0, largest)),
        ("FILE_RETENTION_DAYS", "36501", between(0, 36500)),
        ("HEARTBEAT_SECONDS", "hunter2", between(1, 3600)),  # never quoted: it may be a secret in the wrong place
        ("HEARTBEAT_SECONDS", "5e0", between(1, 3600)),
        ("OFFLINE_SECONDS", " 5", between(1, 86400)),
        ("OFFLINE_SECONDS", "86401", between(1, 86400)),
        ("AGENT_STREAK_LIMIT", "2147483648", between(1, 1000000)),
    ]:
        record = failed_start(launch, **{setting: value})
        said = {key: shown for key, shown in record.items() if key != "time"}
        assert said == {"level": "error", "msg": "setting out of range", "setting": setting, "reason": reason}, value
    assert schema(db) == []


def test_numbers_in_range_are_taken_and_empty_ones_keep_their_default(server, db, alice):
    longest_waits = dict.fromkeys(DATABASE_WAITS, "3600")
    for settings, silent_for, online in [
        ({"OFFLINE_SECONDS": "+5"}, 20, False),
        ({"OFFLINE_SECONDS": ""}, 20, True),
        ({"OFFLINE_SECONDS": "86400", **longest_waits}, 86000, True),
    ]:
        server.restart(**settings)
        db.execute("UPDATE users SET last_seen = now() - %s * interval '1 second'", silent_for)
        assert alice.get("/v1/me").ok()["user"]["online"] == online, settings
    alice.post("/v1/presence").ok()  # a write, whose settings PostgreSQL takes at the longest waits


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

    db.update("users", alice.id, video_output=False)
    assert policy("TRUE") == (False, None)
    assert db.column("SELECT id FROM users WHERE video_input AND video_output") == [alice.id]

    enabled, first = policy("true")
    assert enabled and first
    assert policy("1") == (False, first)
    assert policy("true") == (True, first)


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
