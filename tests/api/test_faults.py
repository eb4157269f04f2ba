"""Crashes, a failing disk and clients that stall: nothing answered is lost, and nothing leaks."""

import itertools
import os
import random
import resource
import socket
import struct
import tempfile
import time
from contextlib import suppress
from functools import partial
from pathlib import Path

import httpx

from support import Organisation, Server, at_work, background, eventually, from_now, new_id, new_token
from PIL import Image
from support.chat import history, send
from support.cluster import OwnCluster
from support.files import blobs, encoded, upload
from support.system import fill, small_file_system


class Traffic:
    """Members who send and upload without pause, and remember what was answered and what was not.

    With several servers, the members take turns among them."""

    def __init__(self, org, servers=()):
        self.members = [org.person(f"member{number}") for number in range(4)]
        if servers:
            self.members = [member.on(servers[number % len(servers)]) for number, member in enumerate(self.members)]
        self.conversation = org.conversation(*self.members)
        self.messages, self.files, self.unanswered = [], {}, []

    def flowing(self):
        return at_work([partial(self._work, member) for member in self.members], self.await_progress)

    def await_progress(self):
        messages, files = len(self.messages), len(self.files)
        eventually(lambda: len(self.messages) > messages + 20 and len(self.files) > files + 5)

    def kill(self, server, times):
        """Kills the server and starts it again, each time once the traffic has gone on meanwhile."""
        for _ in range(times):
            server.process.kill()
            server.wait_for_exit()
            server.start()
            self.await_progress()

    def _work(self, member, stop):
        for round in itertools.takewhile(lambda _: not stop.is_set(), itertools.count()):
            key = new_id()
            with suppress(httpx.TransportError):
                if round % 3 == 0:
                    if (reply := upload(member, key.encode() * 1000, conversation_id=self.conversation)).status == 201:
                        self.files[reply.json()["id"]] = key.encode() * 1000
                    continue
                self.unanswered.append((member, key))
                if (reply := send(member, self.conversation, key, client_message_id=key)).status == 201:
                    self.unanswered.remove((member, key))
                    self.messages.append((member, reply.json()))

    def verify(self, server):
        for member, message in self.messages:
            key = message["client_message_id"]
            assert send(member, self.conversation, key, client_message_id=key).ok() == message
        for member, key in self.unanswered[:50]:
            assert send(member, self.conversation, key, client_message_id=key).status in (200, 201)
        for file_id, content in self.files.items():
            assert self.members[0].get(f"/v1/files/{file_id}/content").ok() == content

        db = server.db
        stored = db.column("SELECT seq FROM messages ORDER BY seq")
        assert stored == list(range(1, db.value("SELECT seq FROM conversations") + 1))
        for member in self.members:
            assert [event["data"]["seq"] for event in member.events("message.created")] == stored
        assert set(db.column("SELECT storage_key FROM file_versions")) <= blobs(server)


def test_a_killed_server_has_lost_nothing_that_it_answered(server, org):
    traffic = Traffic(org)
    with traffic.flowing():
        traffic.kill(server, 3)
    traffic.verify(server)


def test_a_signal_under_load_ends_the_server_in_good_order(server, org):
    traffic = Traffic(org)
    sockets = [member.socket() for member in traffic.members]
    with traffic.flowing():
        server.process.terminate()
        server.process.wait(timeout=9)  # so it did not have to cut anything off
        assert server.wait_for_exit() == 0
    assert [one.closed() for one in sockets] == [None] * 4
    traffic.verify(server.start())


def test_the_server_recovers_by_itself_from_a_database_crash(tmp_path):
    with tempfile.TemporaryDirectory() as directory, OwnCluster(directory) as db, Server(db, tmp_path) as server:
        org = Organisation(server.start(), "acme")
        traffic = Traffic(org)
        with traffic.flowing():
            db.crash_and_recover()
            traffic.await_progress()
        traffic.verify(server)

        member = traffic.members[0]
        live = member.socket(f"/v1/events/ws?cursor={member.events()[-1]['id']}")
        message = send(member, traffic.conversation).created()
        assert live.receive()["data"] == message
        db.update("messages", message["id"], delivery_expires_at=from_now())
        eventually(lambda: db.value("SELECT body_purged_at FROM messages WHERE id = %s", message["id"]))


def test_a_stopped_database_is_told_once_and_so_is_its_return(tmp_path):
    with tempfile.TemporaryDirectory() as directory, OwnCluster(directory) as db, Server(db, tmp_path) as server:
        alice = Organisation(server.start(), "acme").person("alice")
        enrolment = {"invite_token": new_token(), "enrollment_id": new_token(), "device_id": "d", "machine_name": "m"}
        db.stop()
        eventually(lambda: server.logs("database unreachable"))
        server.client().post("/v1/agent-enrollments", enrolment | {"instance_id": "i"}).refused(503, "database_unavailable")
        time.sleep(3)  # Every tick of the sweeper meanwhile fails, and its passes with it.
        db.start()
        eventually(lambda: server.logs("database reachable again"))
        alice.get("/v1/conversations").ok()
        server.stop()

    told = [{key: value for key, value in record.items() if key != "time"} for record in server.logs()]
    assert told[0]["msg"] == "parlivox listening"
    unreachable, back, *stopping = told[1:]  # the refused request adds nothing to the one warning
    assert unreachable == {"level": "warn", "msg": "database unreachable", "error_type": unreachable["error_type"]}
    assert unreachable["error_type"].startswith("pg::")
    assert (back["level"], back["msg"], back["unreachable_seconds"] >= 3) == ("info", "database reachable again", True)
    assert [(record["level"], record["msg"]) for record in stopping] == [
        ("info", "parlivox stopping"), ("info", "parlivox stopped"),
    ]
    assert db.sockets not in server.output


def test_an_outage_is_answered_as_one_and_not_as_bad_credentials(tmp_path):
    with tempfile.TemporaryDirectory() as directory, OwnCluster(directory) as db, Server(db, tmp_path) as server:
        org = Organisation(server.start(), "acme")
        callers = [org.person("alice", password="correct horse battery"), org.agent("robot")]
        login = {"org_slug": "acme", "username": "alice", "password": "correct horse battery", "device_id": "phone"}
        anonymous = server.client()

        db.stop()
        for reply in [*(caller.get("/v1/me") for caller in callers), anonymous.post("/v1/auth/login", login)]:
            reply.refused(503, "database_unavailable", "数据库暂时不可用，请稍后重试")
            assert reply.headers["Retry-After"] == "5"
        eventually(lambda: server.logs("database unreachable"))
        db.start()
        eventually(lambda: server.logs("database reachable again"))

        for caller in callers:
            caller.get("/v1/me").ok()
        server.client(anonymous.post("/v1/auth/login", login).ok()["token"]).get("/v1/me").ok()
        anonymous.post("/v1/auth/login", login | {"password": "wrong horse battery"}).refused(401, "invalid_credentials")
        server.client(new_token()).get("/v1/me").refused(401, "unauthorized")
        server.stop()

    assert [record["msg"] for record in server.logs()] == [
        "parlivox listening", "database unreachable", "database reachable again", "parlivox stopping", "parlivox stopped",
    ]


def test_a_commit_whose_connection_ends_once_it_is_durable_is_answered_as_kept(tmp_path):
    """Each commit is on disk, waiting for a standby that never comes, when its connection is ended: the server cannot
    tell from that connection whether it committed, and asks the database. A rename is answered as done; a send, whose
    answer was lost with the connection, as an outage, and its retry finds it stored."""
    with tempfile.TemporaryDirectory() as directory, OwnCluster(directory) as db, Server(db, tmp_path) as server:
        org = Organisation(server.start(), "acme")
        alice, bob = org.person("alice"), org.person("bob")
        group = org.conversation(alice, bob)
        db.execute("ALTER SYSTEM SET synchronous_standby_names = 'nobody'")
        db.execute("SELECT pg_reload_conf()")

        def ended_while_durable(call):
            replying = background(call)
            waiting = "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND query = 'COMMIT'"
            eventually(lambda: db.column(waiting))
            db.execute(f"SELECT pg_terminate_backend(pid) FROM ({waiting}) committing")
            return replying.result()

        assert ended_while_durable(lambda: alice.patch(f"/v1/conversations/{group}", {"title": "kept"})).ok()["title"] == "kept"
        ended_while_durable(lambda: send(bob, group, "kept", client_message_id="kept")).refused(503, "database_unavailable")
        db.execute("ALTER SYSTEM RESET synchronous_standby_names")
        db.execute("SELECT pg_reload_conf()")

        assert db.value("SELECT title FROM conversations WHERE id = %s", group) == "kept"
        message = send(bob, group, "kept", client_message_id="kept").ok()
        assert [item["id"] for item in history(alice, group)] == [message["id"]]


def test_two_servers_lose_nothing_that_they_answered_to_a_killed_server_or_database(tmp_path):
    with (
        tempfile.TemporaryDirectory() as directory,
        OwnCluster(directory) as db,
        Server(db, tmp_path) as one,
        Server(db, tmp_path) as two,
    ):
        org = Organisation(one.start(), "acme")
        traffic = Traffic(org, [one, two.start()])
        with traffic.flowing():
            traffic.kill(one, 2)
            db.crash_and_recover()
            traffic.await_progress()
        traffic.verify(two)


def test_a_blob_store_that_cannot_be_written_keeps_no_half_of_a_file(server, db, alice):
    limits = resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE)
    resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE, (100_000, limits[1]))  # as when the disk fills up
    upload(alice, b"x" * 500_000).refused(500, "internal_error")
    resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE, limits)
    assert blobs(server) == set()

    server.file_root.rmdir()
    server.file_root.touch()
    upload(alice).refused(500, "internal_error")
    assert db.value("SELECT count(*) FROM files") == 0 and alice.events() == []

    server.file_root.unlink()
    upload(alice).created()
    failures = [(record["route"], record["error_type"]) for record in server.logs("request failed")]
    assert failures == [("POST /v1/files", "SystemError")] * 2


def test_a_full_file_system_is_named_refused_and_left_clean_until_there_is_room(db, tmp_path):
    with (
        small_file_system(tmp_path / "disk", "1m") as disk,
        Server(db, tmp_path, FILE_ROOT=disk / "files") as server,
    ):
        alice = Organisation(server.start(), "acme").person("alice")
        noise = Image.frombytes("RGB", (200, 200), random.randbytes(200 * 200 * 3))
        attempts = [
            lambda: upload(alice, random.randbytes(500_000)),
            lambda: alice.post("/v1/me/avatar", files={"file": ("me", encoded(noise))}),
        ]
        filler = disk / "filler"
        fill(filler, room=64 << 10)  # each attempt gets partly written before the disk is full
        for attempt in attempts * 2:
            attempt().refused(507, "storage_full", "文件存储空间已满，请稍后重试")
        assert blobs(server) == set()
        assert db.value("SELECT count(*) FROM files") == 0 and not db.all("SELECT FROM user_avatars")

        filler.unlink()
        content = random.randbytes(500_000)
        file = upload(alice, content).created()
        assert alice.get(f"/v1/files/{file['id']}/content").ok() == content

        fill(filler)
        upload(alice).refused(507, "storage_full")
        warnings = [(record["level"], record["setting"]) for record in server.logs("file storage full")]
        assert warnings == [("warn", "FILE_ROOT")] * 2  # once while full, and again once it has filled up again
        assert not server.logs("request failed")


def thread_count(server):
    return len(os.listdir(f"/proc/{server.process.pid}/task"))


def open_files(server):
    """Files and clients' sockets. The database's are not TCP, and the pool keeps them."""
    clients = {f"socket:[{row[9]}]" for row in tcp_table()}
    targets = [os.path.realpath(link) for link in Path(f"/proc/{server.process.pid}/fd").iterdir()]
    return sum(not target.startswith("/proc/") or os.path.basename(target) in clients for target in targets)


def tcp_table():
    return [line.split() for line in Path("/proc/net/tcp").read_text().splitlines()[1:]]


def hung_up_on(client):
    """Whether the server's end has been closed, which a client that does not read never hears."""
    ends = [f":{port:04X}" for _, port in (client.getpeername(), client.getsockname())]
    return not any([row[1][-5:], row[2][-5:], row[3]] == [*ends, "01"] for row in tcp_table())


def test_clients_that_stall_or_vanish_starve_nobody_and_leave_nothing(server, db, org, alice, bob):
    large = upload(alice, b"x" * (20 << 20)).created()
    stored, files, threads = blobs(server), open_files(server), thread_count(server)

    form = {"Content-Type": "multipart/form-data; boundary=b", "Content-Length": 50 << 20}
    start = b'--b\r\nContent-Disposition: form-data; name="file"; filename="a"\r\n\r\n' + b"x" * (2 << 20)
    stalled = []
    for _ in range(25):
        stalled.append(server.raw().send("GET /healthz HTTP/1.1\r\nHo"))
        stalled.append(server.raw().send_head("POST", "/v1/auth/login", {"Content-Length": 100}).send("{"))
        stalled.append(server.raw().send_head("POST", "/v1/files", alice.headers | form).send(start))
        stalled.append(server.raw().send_head("GET", f"/v1/files/{large['id']}/content", alice.headers))

    # A socket that is never read is cut off, and is not credited with events that it never took.
    newest = [bob.seed_event(data={"filler": "x" * 500_000}) for _ in range(60)][-1]
    deaf = bob.socket()
    send(alice, org.conversation(alice)).created()
    assert alice.socket().receive("message.created")
    eventually(lambda: hung_up_on(deaf.wire.sock))
    assert db.value("SELECT delivered_cursor FROM devices WHERE user_id = %s", bob.id) < newest
    deaf.wire.shutdown()

    for connection in stalled:
        connection.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
    eventually(lambda: open_files(server) <= files + 1)  # alice's socket
    eventually(lambda: thread_count(server) <= threads + 2)  # the sweeper starts its own as it needs them
    assert blobs(server) == stored
    idle = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'idle in transaction'"
    eventually(lambda: db.value(idle) == 0)


# What a database that is there but cannot do the work answers with, and the lines that tell it: none for a few
# statements refused at once, which do not last.
CONDITIONS = [
    ("53100", "database disk full", "database disk writable again"),
    ("53200", "database out of memory", "database memory available again"),
    ("25006", "database read-only", "database writable again"),
    ("57014", None, None),
    ("40001", None, None),
    ("40P01", None, None),
    ("55P03", "database row lock held too long", "database row locks granted again"),
]


def test_a_database_that_answers_but_cannot_do_the_work_is_unavailable_and_told_once_each_way(server, db, alice, bob):
    chat = alice.post("/v1/conversations", {"kind": "direct", "member_ids": [bob.id]}).created()["id"]
    told = []
    for sqlstate, begins, ends in CONDITIONS:
        ended = len(server.logs(ends))
        with db.failing("messages", sqlstate=sqlstate) as failures:
            for _ in range(3):
                reply = send(alice, chat)
                reply.refused(503, "database_unavailable", "数据库暂时不可用，请稍后重试")
                assert reply.headers["Retry-After"] == "5", sqlstate
            assert failures() == 3
        send(alice, chat).created()
        if begins:
            eventually(lambda: len(server.logs(ends)) > ended)
            told += [begins, ends]
    assert [record["msg"] for record in server.logs() if record["msg"].startswith("database")] == told
    assert [record for record in server.logs() if record["level"] == "error"] == []

    # A message that we sent wrongly is a fault of ours, and no outage.
    with db.failing("messages", sqlstate="08P01"):
        send(alice, chat).refused(500, "internal_error")
    assert [(record["msg"], record["error_type"]) for record in server.logs("request failed")] == [
        ("request failed", "pg::Error(08P01)")
    ]
