"""Uploading, and making the images and videos to upload."""

import io
import subprocess

from PIL import Image


def upload(member, content=b"hello", name="notes.txt", **fields):
    return member.post("/v1/files", data=fields, files={"file": (name, content, "application/x-ignored")})


def blobs(server):
    """The names in the blob store."""
    return {path.name for path in server.file_root.glob("*")}


def encoded(image, format="PNG", **options):
    out = io.BytesIO()
    image.save(out, format, **options)
    return out.getvalue()


def picture(size=(8, 6), format="PNG", color="red"):
    return encoded(Image.new("RGB", size, color), format)


def decoded(content):
    return Image.open(io.BytesIO(content))


def ffmpeg(output, *arguments):
    subprocess.run(["ffmpeg", "-v", "error", *arguments, output], check=True, stdin=subprocess.DEVNULL)
    return output.read_bytes()
