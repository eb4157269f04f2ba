"""Attachment retention. A restart brings the next run forward."""

import pytest
from support import eventually, from_now
from support.chat import seed_file, send
from support.files import blobs, picture, upload

RUNS = "SELECT examined, expired, failed, error_code FROM media_retention_runs WHERE finished_at IS NOT NULL"

pytestmark = pytest.mark.settings(FILE_RETENTION_DAYS=0)


@pytest.fixture
def room(org, alice):
    return org.conversation(alice)


def cite(member, room, file_id, **version):
    """Stores a file message with exactly this body."""
    message = send(member, room).created()
    member.org.db.update("messages", message["id"], kind="file", body={"file_id": file_id} | version)
    return message["id"]


def age_everything(db):
    db.execute("UPDATE file_versions SET created_at = created_at - interval '8 days'")


def run(server, days=7):
    server.stop()
    server.db.execute("DELETE FROM media_retention_runs")
    server.settings["FILE_RETENTION_DAYS"] = days
    server.start()
    return tuple(eventually(lambda: server.db.all(RUNS))[0].values())


def test_only_old_cited_versions_expire_and_shared_blobs_survive(server, db, alice, room):
    image = upload(alice, picture(), media_kind="image").created()["id"]
    copy = alice.post(f"/v1/files/{image}/copy", {}).created()["id"]
    merged, with_deadline, undeletable, young = (seed_file(alice) for _ in range(4))
    one_cited, all_cited = (seed_file(alice, contents=("1", "2")) for _ in range(2))
    for file_id in (image, with_deadline, undeletable, young, all_cited):
        message_id = cite(alice, room, file_id)
    cite(alice, room, one_cited, file_version=2)
    cite(alice, room, copy, file_version="junk")
    db.insert("merged_forward_attachments", message_id=message_id, file_id=merged, version=1)
    age_everything(db)
    db.execute("UPDATE file_versions SET delivery_expires_at = %s WHERE file_id = %s", from_now(days=1), with_deadline)
    db.execute("UPDATE file_versions SET storage_key = '../outside' WHERE file_id = %s", undeletable)
    db.execute("UPDATE file_versions SET created_at = %s WHERE file_id = %s", from_now(days=-6), young)

    assert run(server, days=36501) == (0, 0, 0, "")  # past a century
    assert run(server) == (6, 5, 1, "")
    expired = {tuple(row.values()) for row in db.all("SELECT file_id, version FROM file_versions WHERE expired_at IS NOT NULL")}
    assert expired == {(image, 1), (merged, 1), (one_cited, 2), (all_cited, 1), (all_cited, 2)}
    assert len(blobs(server)) == 2

    cite(alice, room, copy)
    assert run(server) == (2, 1, 1, "")
    assert not blobs(server)


def test_a_run_takes_the_oldest_200_and_records_a_failure(server, db, alice, room):
    cite(alice, room, seed_file(alice, contents=["x"] * 201))
    age_everything(db)
    with db.failing("file_versions", "UPDATE"):
        assert run(server) == (1, 0, 0, "database_unavailable")
        eventually(lambda: server.logs("media retention run failed"))
    assert run(server) == (200, 200, 0, "")
    assert db.column("SELECT version FROM file_versions WHERE expired_at IS NULL") == [201]


def test_a_copy_that_commits_during_a_run_keeps_its_blob(server, db, launch, alice, room):
    file_id = upload(alice).created()["id"]
    cite(alice, room, file_id)
    copy = seed_file(alice)
    age_everything(db)
    server.stop()

    # The run is held at its first statement, and then at the write lock, which a copy in progress would hold.
    db.execute(
        """CREATE FUNCTION pause() RETURNS trigger LANGUAGE plpgsql
             AS $$ BEGIN PERFORM pg_advisory_xact_lock(1); RETURN NEW; END $$;
           CREATE TRIGGER pause BEFORE INSERT ON media_retention_runs FOR EACH ROW EXECUTE FUNCTION pause()"""
    )
    with db.connect() as blocker:
        blocker.execute("SELECT pg_advisory_lock(1)")
        launch(FILE_RETENTION_DAYS=7)
        eventually(db.lock_waiters)
        with db.lock():
            blocker.execute("SELECT pg_advisory_unlock(1)")
            eventually(lambda: db.all("SELECT FROM media_retention_runs") and db.lock_waiters() >= 2)
            db.execute("UPDATE file_versions SET storage_key = %s WHERE file_id = %s", blobs(server).pop(), copy)
    assert eventually(lambda: db.all(RUNS))[0]["expired"] == 1
    assert len(blobs(server)) == 1
