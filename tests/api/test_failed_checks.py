"""A check that could not be made is no refusal: a member is told that the database failed, never that access or the
request was refused."""

from contextlib import contextmanager

import pytest

from support.chat import history, seed_file, send

OUTAGE, FAULT = "57P01", "XX000"  # a server that shuts down; an internal error of the database
FAILED = {OUTAGE: (503, "database_unavailable"), FAULT: (500, "internal_error")}


@contextmanager
def unreadable(db, table, sqlstate):
    """Every read of the table fails with this SQLSTATE, while the rest of the database answers as before."""
    db.execute(
        f"""ALTER TABLE {table} RENAME TO kept_{table};
            CREATE FUNCTION failed_read() RETURNS SETOF kept_{table} LANGUAGE plpgsql
              AS $$ BEGIN RAISE EXCEPTION 'injected failure' USING ERRCODE = '{sqlstate}'; END $$;
            CREATE VIEW {table} AS SELECT * FROM failed_read()"""
    )
    try:
        yield
    finally:
        db.execute(f"DROP VIEW {table}; DROP FUNCTION failed_read(); ALTER TABLE kept_{table} RENAME TO {table}")


def failure(reply, sqlstate):
    status, code = FAILED[sqlstate]
    reply.refused(status, code)
    if sqlstate == OUTAGE:
        assert reply.headers["Retry-After"] == "5"


@pytest.mark.parametrize("sqlstate", [OUTAGE, FAULT])
def test_a_membership_check_that_fails_refuses_nobody(db, org, alice, bob, sqlstate):
    conversation = org.conversation(alice, bob)
    file_id = seed_file(alice, conversation)
    stranger = org.person("stranger")
    asks = {
        "history": lambda member: member.get(f"/v1/conversations/{conversation}/messages"),
        "send": lambda member: send(member, conversation),
        "file": lambda member: member.get(f"/v1/files/{file_id}"),
    }

    with unreadable(db, "conversation_members", sqlstate):
        for ask in asks.values():
            for caller in (alice, stranger):  # neither can be told apart while the check fails
                failure(ask(caller), sqlstate)

    for name, ask in asks.items():
        assert ask(alice).status in (200, 201), name
        ask(stranger).refused(403, "forbidden")
    assert [message["body"]["text"] for message in history(bob, conversation)] == ["hello"]


@pytest.mark.parametrize("sqlstate", [OUTAGE, FAULT])
def test_an_acknowledgement_that_cannot_be_recorded_is_not_refused(db, alice, sqlstate):
    delivered = alice.seed_event()
    assert alice.get("/v1/events").ok()["next_cursor"] == delivered

    with db.failing("devices", "UPDATE", sqlstate):
        alice.post("/v1/events/ack", {"cursor": delivered + 1}).refused(409, "cursor_not_delivered")
        failure(alice.post("/v1/events/ack", {"cursor": delivered}), sqlstate)
        assert db.value("SELECT ack_cursor FROM devices WHERE user_id = %s", alice.id) == 0

    assert alice.post("/v1/events/ack", {"cursor": delivered}).ok() == {"cursor": delivered}


def test_the_socket_names_an_outage_that_kept_an_acknowledgement(db, alice):
    delivered = alice.seed_event()
    socket = alice.socket()
    assert socket.receive()["id"] == delivered

    with db.failing("devices", "UPDATE", OUTAGE):
        socket.send({"type": "ack", "cursor": delivered})
        assert socket.receive() == {"type": "error", "code": "database_unavailable"}
    socket.send({"type": "ack", "cursor": delivered})  # the same socket, asked again
    socket.send({"type": "ping"})
    assert socket.receive() == {"type": "pong"}
    assert db.value("SELECT ack_cursor FROM devices WHERE user_id = %s", alice.id) == delivered

    with db.failing("devices", "UPDATE", FAULT):
        socket.send({"type": "ack", "cursor": delivered})
        assert socket.drain() == ([], None)  # ended without a word, as for any other failure of the database


def test_an_acknowledgement_whose_session_is_lost_is_unavailable_rather_than_refused(db, alice):
    socket = alice.socket()
    event = alice.seed_event()
    assert socket.receive()["id"] == event
    db.execute(
        """CREATE FUNCTION lose() RETURNS trigger LANGUAGE plpgsql AS $$
           BEGIN
             IF NEW.ack_cursor <> OLD.ack_cursor THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
             RETURN NEW;
           END $$;
           CREATE TRIGGER lose BEFORE UPDATE ON devices FOR EACH ROW EXECUTE FUNCTION lose()"""
    )
    posted = alice.post("/v1/events/ack", {"cursor": event})
    socket.send({"type": "ack", "cursor": event})
    socket.send({"type": "ping"})
    told = socket.next()  # the pong, if the acknowledgement was passed over in silence
    db.execute("DROP TRIGGER lose ON devices")

    failure(posted, OUTAGE)
    assert told in (None, {"type": "error", "code": "database_unavailable"})
    assert alice.post("/v1/events/ack", {"cursor": event}).ok() == {"cursor": event}
    assert db.value("SELECT ack_cursor FROM devices") == event
