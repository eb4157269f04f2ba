"""Uploads with their limits, quota and receipts, and downloads with ranges and conditions."""

import email
import os
import random
from pathlib import Path

import pytest
from support import background, concurrently, eventually, sha256
from support.files import blobs, picture, upload

FORM = {"Content-Type": "multipart/form-data; boundary=B"}
FILE_HEAD = b'--B\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n\r\n'
END = b"\r\n--B--\r\n"


def begin_upload(server, member, size):
    """Sends an upload's head and waits until the server asks for the body."""
    headers = member.headers | FORM | {"Content-Length": len(FILE_HEAD) + size + len(END), "Expect": "100-continue"}
    connection = server.raw().send_head("POST", "/v1/files", headers)
    assert connection.reply().status == 100
    return connection.send(FILE_HEAD)


def test_refused_uploads_leave_nothing(server, db, org, alice):
    room = org.conversation(alice)
    for fields, status, code in (
        ({"upload_request_id": "r", "media_kind": "video", "conversation_id": room}, 400, "invalid_upload_request"),
        ({"upload_request_id": "r", "media_kind": "image"}, 400, "invalid_upload_request"),
        ({"media_kind": "Image"}, 400, "invalid_media_kind"),
        ({"name": "a:b"}, 400, "invalid_name"),
        ({"parent_id": "missing"}, 404, "not_found"),
    ):
        upload(alice, **fields).refused(status, code)
    for body, status, code in (
        (FILE_HEAD + b"cut off", 413, "upload_too_large"),
        (FILE_HEAD.replace(b'; filename="a.txt"', b"") + END, 400, "file_required"),
        (FILE_HEAD.replace(b"a.txt", b"\xff") + END, 400, "invalid_text"),
    ):
        alice.post("/v1/files", content=body, headers=FORM).refused(status, code)
    alice.post("/v1/files", {}).refused(413, "upload_too_large")
    two = FILE_HEAD + b"1\r\n" + FILE_HEAD + END
    alice.post("/v1/files?media_kind=image", content=two, headers=FORM).refused(400, "file_required")
    with db.failing("events"):
        upload(alice).refused(500, "internal_error")
    assert not blobs(server) and not db.all("SELECT FROM files")


def test_fields_may_follow_a_chunked_file_and_the_query_wins(server, org, alice):
    room, other_room = org.conversation(alice), org.conversation(alice)
    content = random.randbytes(3 << 20)
    field = f'\r\n--B\r\nContent-Disposition: form-data; name="conversation_id"\r\n\r\n{room}'.encode()
    for query, expected in (("", room), (f"?conversation_id={other_room}", other_room)):
        file = alice.post(f"/v1/files{query}", content=iter([FILE_HEAD, content, field, END]), headers=FORM).created()
        assert file["conversation_id"] == expected
        assert alice.get(f"/v1/files/{file['id']}/content").ok() == content
    assert {path.stat().st_mode & 0o777 for path in server.file_root.iterdir()} == {0o600}
    assert upload(alice, b"", "README.MD").created()["mime"] == "text/markdown; charset=utf-8"


def test_an_upload_that_breaks_off_leaves_no_file(launch, org, alice, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    server = launch(TMPDIR=spool)

    def open_spools():
        return [fd for fd in Path(f"/proc/{server.process.pid}/fd").iterdir() if str(spool) in os.path.realpath(fd)]

    connection = begin_upload(server, alice, 4 << 20).send(bytes(2 << 20))
    eventually(open_spools)
    connection.close()
    eventually(lambda: not open_spools())
    assert not blobs(server) and not list(spool.iterdir())


@pytest.mark.settings(MAX_UPLOAD_BYTES=10)
def test_the_size_limit_is_exact_and_may_be_the_largest_number(server, alice):
    upload(alice, bytes(10)).created()
    for size in (11, 2 << 20):
        upload(alice, bytes(size)).refused(413, "upload_too_large")
    server.restart(MAX_UPLOAD_BYTES=2**63 - 1)
    upload(alice, bytes(11)).created()


@pytest.mark.settings(FILE_STORAGE_LIMIT_BYTES=1000)
def test_the_quota_counts_every_regular_file_and_is_never_overrun(server, alice):
    (server.file_root / "orphan").write_bytes(bytes(900))
    (server.file_root / "link").symlink_to("orphan")
    (server.file_root / "directory").mkdir()
    upload(alice, bytes(101)).refused(507, "storage_quota_exceeded", "文件存储空间不足，请联系管理员清理")
    with_preview = upload(alice, picture(), media_kind="image")
    with_preview.refused(507, "storage_quota_exceeded", "原文件和预览所需存储空间不足，请联系管理员清理")

    replies = concurrently(lambda _: upload(alice, bytes(100)), range(4))
    assert sorted(reply.status for reply in replies) == [201, 507, 507, 507]


@pytest.mark.settings(FILE_STORAGE_LIMIT_BYTES=1000)
def test_uploads_that_wait_for_the_quota_leave_the_pool_free(server, alice):
    slow = begin_upload(server, alice, 1)
    waiting = [background(lambda: upload(alice)) for _ in range(30)]
    for _ in range(20):
        assert alice.get("/v1/files").ok() == {"items": []}
    slow.send(b"1" + END).reply().created()
    for future in waiting:
        future.result().created()


def test_a_repeated_image_upload_gives_the_first_file(server, db, org, alice):
    room = org.conversation(alice)
    name = "图\u3000.png"

    def attempt(content=picture()):
        return upload(alice, content, name, media_kind="image", conversation_id=room, upload_request_id="r1")

    def receipt():
        return alice.get("/v1/upload-receipts/r1")

    assert receipt().ok() == {"status": "missing"}
    alice.get("/v1/upload-receipts/" + "r" * 151).refused(400, "invalid_upload_request")
    file = attempt().created()
    stored = blobs(server)
    digest = sha256(f'"{room}"|"图\\u3000.png"|"image"|{len(picture())}|{sha256(picture())}')
    assert db.value("SELECT request_sha256 FROM file_upload_requests") == digest
    assert attempt().ok() == file
    assert receipt().ok() == {"status": "committed", "file": file}
    attempt(picture(color="blue")).refused(409, "idempotency_conflict")
    assert blobs(server) == stored

    upload(alice, file_id=file["id"]).created()
    for reply in (attempt(), receipt()):
        reply.refused(410, "upload_receipt_file_unavailable", "已上传文件已更新或过期")
    alice.delete(f"/v1/files/{file['id']}").ok()
    for reply in (attempt(), receipt()):
        reply.refused(410, "upload_receipt_file_unavailable", "已上传文件已不可用")


def test_downloads_honour_ranges_and_conditions(alice):
    content = b"0123456789"
    path = f"/v1/files/{upload(alice, content, '报告.txt').created()['id']}/content"
    head = alice.head(path).headers
    etag, modified, long_ago = f'"{sha256(content)}"', head["Last-Modified"], "Sun, 06 Nov 1994 08:49:37 GMT"
    assert (head["ETag"], head["Content-Length"], head["Accept-Ranges"]) == (etag, "10", "bytes")
    assert head["Content-Disposition"] == "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.txt"
    assert head["Cache-Control"] == "private, no-store"

    for headers, status, body in (
        ({"Range": "bytes=-3"}, 206, b"789"),
        ({"Range": "bytes=1-2", "If-Range": etag}, 206, b"12"),
        ({"Range": "bytes=1-2", "If-Range": modified}, 206, b"12"),
        ({"Range": "bytes=1-2", "If-Range": '"old"'}, 200, content),
        ({"If-None-Match": f'"a,b", W/{etag}'}, 304, b""),
        ({"If-None-Match": '"old"', "If-Modified-Since": modified}, 200, content),
        ({"If-Modified-Since": modified}, 304, b""),
        ({"If-Match": f"W/{etag}"}, 412, b""),
        ({"If-Match": "*", "If-Unmodified-Since": long_ago}, 200, content),
        ({"If-Unmodified-Since": long_ago}, 412, b""),
    ):
        assert alice.get(path, headers=headers).expect(status) == body, headers

    beyond = alice.get(path, headers={"Range": "bytes=10-"})
    assert (beyond.status, beyond.headers["Content-Range"]) == (416, "bytes */10")
    several = alice.get(path, headers={"Range": "bytes=0-1,8-"})
    message = email.message_from_bytes(f"Content-Type: {several.headers['Content-Type']}\r\n\r\n".encode() + several.expect(206))
    assert [(part["Content-Range"], part.get_payload()) for part in message.get_payload()] == [
        ("bytes 0-1/10", "01"), ("bytes 8-9/10", "89"),
    ]
