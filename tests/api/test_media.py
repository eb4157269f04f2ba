"""Images, videos and voice clips: analysis by the real tools, previews, and the messages that cite them."""

import os
import socket

import pytest
from PIL import Image, ImageOps
from support import eventually, new_id
from support.chat import expire_file, send
from support.files import blobs, decoded, encoded, ffmpeg, picture, upload

PROBE = """echo '{"streams":[{"codec_type":"video","width":8,"height":6}]}'"""


def preview(member, file_id):
    return decoded(member.get(f"/v1/files/{file_id}/preview").ok())


def citing(file):
    facts = {key: value for key, value in file["media"].items() if key != "kind"}
    return {"file_id": file["id"], "file_version": file["version"]} | facts


@pytest.fixture
def tools(tmp_path, launch):
    """Gives a server whose tools are scripts, and a function that writes them."""
    server = launch(FFPROBE_PATH=tmp_path / "ffprobe", FFMPEG_PATH=tmp_path / "ffmpeg")

    def install(**scripts):
        for name, script in scripts.items():
            (tmp_path / name).write_text(f"#!/bin/sh\n{script}\n")
            (tmp_path / name).chmod(0o700)

    return server, install


def test_images_get_their_facts_and_a_preview_that_fits(alice):
    for format in ("JPEG", "PNG", "GIF", "WEBP"):
        file = upload(alice, picture((1280, 960), format), media_kind="image").created()
        assert (file["mime"], file["media"]) == (f"image/{format.lower()}", {"kind": "image", "width": 1280, "height": 960})
        assert preview(alice, file["id"]).size == (640, 480)
    alice.get(f"/v1/files/{upload(alice, picture()).created()['id']}/preview").refused(404, "not_found")


def test_previews_are_upright_in_every_exif_orientation(alice):
    def bright_corners(image):
        return [value > 128 for value in image.convert("L").resize((2, 2), Image.BOX).getdata()]

    image = Image.new("RGB", (64, 32))
    image.paste("white", (0, 0, 32, 16))
    for orientation in range(1, 9):
        exif = Image.Exif()
        exif[274] = orientation
        content = encoded(image, "JPEG", exif=exif)
        upright = ImageOps.exif_transpose(decoded(content))
        file = upload(alice, content, media_kind="image").created()
        shown = preview(alice, file["id"])
        assert (file["media"]["width"], file["media"]["height"]) == shown.size == upright.size
        assert bright_corners(shown) == bright_corners(upright), orientation


def test_media_travel_through_messages_and_forwards(db, org, alice, bob, tmp_path):
    room, onward = org.conversation(alice), org.conversation(alice, bob)
    ffmpeg(tmp_path / "a.mp4", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5", "-c:v", "mpeg4")
    clip = ffmpeg(tmp_path / "b.mp4", "-i", tmp_path / "a.mp4", "-c", "copy", "-metadata:s:v", "rotate=90")
    sound = ffmpeg(tmp_path / "c.wav", "-f", "lavfi", "-i", "sine=duration=0.2")
    video = upload(alice, clip, media_kind="video", conversation_id=room).created()
    image = upload(alice, picture(), media_kind="image").created()
    voice = upload(alice, sound, conversation_id=room).created()
    assert video["media"] == {"kind": "video", "width": 48, "height": 64, "duration_ms": 1500}
    assert (video["mime"], voice["mime"]) == ("video/mp4", "audio/wave")

    for kind, body, content, size in (
        ("video", citing(video), clip, (48, 64)),
        ("image", citing(image), picture(), (8, 6)),
        ("voice", {"file_id": voice["id"], "file_version": 1, "duration_ms": 200}, sound, None),
    ):
        request = {"message_id": send(alice, room, body, kind).created()["id"], "client_message_id": new_id()}
        file_id = alice.post(f"/v1/conversations/{onward}/forward", request).created()["body"]["file_id"]
        assert bob.get(f"/v1/files/{file_id}/content", headers={"Range": "bytes=10-"}).expect(206) == content[10:]
        assert size is None or preview(bob, file_id).size == size

    for conversation, kind, body, message in (
        (room, "image", citing(image) | {"caption": " "}, "媒体消息必须包含有效文件版本、尺寸和名称"),
        (room, "image", citing(image) | {"extra": 1}, "媒体消息必须包含有效文件版本、尺寸和名称"),
        (onward, "video", citing(video), "媒体附件不可访问或属于其他会话"),
        (room, "image", citing(image) | {"width": 9}, "媒体版本或尺寸与原文件不一致"),
        (room, "video", citing(image), "媒体版本或尺寸与原文件不一致"),
        (room, "video", citing(video) | {"duration_ms": 1501}, "视频时长与原文件不一致"),
        (room, "image", citing(image) | {"duration_ms": 0}, "图片消息不应包含视频时长"),
    ):
        send(alice, conversation, body, kind).refused(400, "invalid_message", message)
    expire_file(db, video["id"])
    send(alice, room, citing(video), "video").refused(400, "invalid_message", "文件已超过保存期限")
    alice.get(f"/v1/files/{video['id']}/preview").refused(410, "file_expired")


def test_what_is_not_the_media_it_claims_is_refused_and_logged(server, alice):
    cases = (("video", picture(format="GIF")), ("image", b""), ("image", picture()[:45]), ("video", b"\0\0\0\x08moovjunk"))
    for kind, content in cases:
        magic = content[:16].hex() or "empty"
        message = f"媒体格式不受支持、内容损坏或无法生成预览（media_kind={kind}，文件头={magic}）"
        upload(alice, content, media_kind=kind).refused(415, "invalid_media", message)
    assert [log["sniffed_bytes"] for log in server.logs("media rejected")] == [len(content) for _, content in cases]
    assert not blobs(server)


def test_the_tools_are_boxed_in_and_their_output_is_checked(tools, alice, tmp_path):
    server, install = tools

    def attempt():
        return upload(alice.on(server), picture(), media_kind="image")

    attempt().refused(503, "media_processing_unavailable")
    sound = picture(format="JPEG")
    install(ffprobe=f"env > env; echo \"$@\" > arguments; ls -l /proc/self/fd/ > open; {PROBE}", ffmpeg="cat output")
    for output in (sound[:-10], picture((641, 1), "JPEG"), sound.ljust(512 * 1024 + 1, b"\0")):
        (tmp_path / "output").write_bytes(output)
        attempt().refused(415, "invalid_media")
    (tmp_path / "output").write_bytes(sound.ljust(512 * 1024, b"\0"))
    attempt().created()

    assert "DATABASE_URL" not in (tmp_path / "env").read_text()
    assert "socket:" not in (tmp_path / "open").read_text()
    assert "-protocol_whitelist file -format_whitelist png_pipe" in (tmp_path / "arguments").read_text()


def test_one_analysis_runs_at_a_time_and_ends_with_its_client(tools, alice, tmp_path):
    server, install = tools
    install(ffprobe="echo $$ > starting; mv starting pid; exec sleep 60", ffmpeg="exit 1")
    body = b'--B\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n' + picture() + b"\r\n--B--"
    headers = alice.headers | {"Content-Type": "multipart/form-data; boundary=B", "Content-Length": len(body)}
    connection = server.raw().send_head("POST", "/v1/files?media_kind=image", headers).send(body)
    eventually((tmp_path / "pid").exists)
    upload(alice.on(server), picture(), media_kind="image").refused(429, "media_processing_busy")
    upload(alice.on(server)).created()

    connection.socket.shutdown(socket.SHUT_WR)
    connection.reply().refused(422, "media_processing_timeout")
    assert not os.path.exists(f"/proc/{int((tmp_path / 'pid').read_text())}")
    assert len(blobs(server)) == 1
    install(ffprobe="exit 1")
    upload(alice.on(server), picture(), media_kind="image").refused(415, "invalid_media")
