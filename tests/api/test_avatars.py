"""Avatars: checked, encoded afresh, replaced and fetched."""

import random

import pytest
from PIL import Image
from support.files import blobs, decoded, encoded, ffmpeg, picture


def set_avatar(member, content):
    return member.post("/v1/me/avatar", files={"file": ("me", content)})


def noise(mode, size):
    return Image.frombytes(mode, size, random.randbytes(size[0] * size[1] * len(mode)))


def test_an_avatar_is_replaced_fetched_and_cleared(server, db, alice, bob, outsider):
    path = f"/v1/members/{alice.id}/avatar"
    first = set_avatar(alice, picture()).ok()["user"]["avatar_id"]
    second = set_avatar(alice, picture(format="JPEG")).ok()["user"]["avatar_id"]
    with db.failing("events"):
        set_avatar(alice, picture()).refused(500, "internal_error")
    assert blobs(server) == {f"avatar_{second}"}

    headers = bob.get(path, params={"v": second}).headers
    assert (headers["Content-Type"], headers["ETag"], headers.get("Last-Modified")) == ("image/jpeg", f'"{second}"', None)
    bob.get(path, headers={"If-None-Match": f'"{second}"'}).expect(304)
    bob.get(path, params={"v": first}).refused(404, "not_found", "头像版本已更新")
    outsider.get(path).refused(404, "not_found", "未找到资源")
    (server.file_root / f"avatar_{second}").write_bytes(b"damaged")
    bob.get(path).refused(404, "not_found", "头像文件不可用")

    for _ in range(2):
        assert alice.delete("/v1/me/avatar").ok()["user"]["avatar_id"] == ""
    assert [event["data"]["avatar_id"] for event in bob.events("member.updated")] == [first, second, ""]
    assert not blobs(server) and not db.all("SELECT FROM user_avatars")


def test_pixels_and_transparency_survive_and_metadata_does_not(alice, tmp_path):
    def stored(content):
        set_avatar(alice, content).ok()
        result = alice.get(f"/v1/members/{alice.id}/avatar").ok()
        assert b"secret" not in result
        return decoded(result)

    exif = Image.Exif()
    exif[270] = "secret"
    size = (9, 7)
    for content in (
        encoded(noise("RGBA", size), exif=exif),
        encoded(noise("RGB", size).quantize(3), transparency=1),
        encoded(Image.new("L", size, 5), transparency=5),
        ffmpeg(tmp_path / "a.png", "-f", "lavfi", "-i", "testsrc=9x7", "-frames", "1", "-pix_fmt", "rgb48be", "-flags", "+ildct"),
        picture((2048, 2048)),
    ):
        assert stored(content).convert("RGBA").tobytes() == decoded(content).convert("RGBA").tobytes()

    for mode, options in (("RGB", {"progressive": True}), ("L", {}), ("CMYK", {})):
        image = Image.new("RGB", size, (200, 100, 50)).convert(mode)
        pixel = stored(encoded(image, "JPEG", exif=exif, **options)).convert("RGB").getpixel((4, 4))
        assert pixel == pytest.approx(image.convert("RGB").getpixel((4, 4)), abs=6)


def test_bad_uploads_are_refused(server, alice):
    jpeg, png = encoded(noise("RGB", (64, 64)), "JPEG"), picture()
    for content, status, message in (
        (picture(format="GIF"), 415, "请选择有效的 PNG 或 JPEG 图片"),
        (b"", 415, "请选择有效的 PNG 或 JPEG 图片"),
        (png[:33], 415, "图片内容不完整或无法解码"),
        (png[:-12], 415, "图片内容不完整或无法解码"),
        (jpeg[:-500], 415, "图片内容不完整或无法解码"),
        (jpeg[:-500] + jpeg[-2:], 415, "图片内容不完整或无法解码"),
        (picture((2049, 1))[:33], 400, "头像宽高均不能超过 2048 像素"),
        (picture((1, 2049), "JPEG"), 400, "头像宽高均不能超过 2048 像素"),
        (png.ljust((2 << 20) + 1), 413, "头像不能超过 2 MiB"),
        (encoded(noise("RGB", (2048, 2048)), "JPEG", quality=50), 413, "图片处理后超过 2 MiB，请缩小图片后重试"),
    ):
        assert set_avatar(alice, content).expect(status)["error"]["message"] == message

    cut_off = b"--B\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n" + png
    for options, message in (
        ({"content": png}, "请以 multipart file 字段上传头像"),
        ({"files": {"file": png}, "data": {"text": "first"}}, "仅允许上传一个 file 图片字段"),
        ({"files": [("file", png), ("file", png)]}, "仅允许上传一个 file 图片字段"),
        ({"content": cut_off, "headers": {"Content-Type": "multipart/form-data; boundary=B"}}, "头像上传不完整，请重试"),
    ):
        alice.post("/v1/me/avatar", **options).refused(400, "invalid_avatar_upload", message)
    assert not blobs(server)


@pytest.mark.settings(FILE_STORAGE_LIMIT_BYTES=1000)
def test_avatars_respect_the_quota_and_outlast_a_busy_lock(server, db, alice):
    set_avatar(alice, encoded(noise("RGB", (32, 32)))).refused(507, "storage_quota_exceeded")
    set_avatar(alice, picture()).ok()
    with db.lock(db.value("SELECT hashtext('parlivox-file-storage-quota')")):
        assert alice.delete("/v1/me/avatar").ok()["user"]["avatar_id"] == ""
    assert len(blobs(server)) == 1
