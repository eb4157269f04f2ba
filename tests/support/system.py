"""What the tests ask of the machine itself: commands that take root, and file systems that fill up."""

import errno
import os
import pwd
import subprocess
from contextlib import contextmanager


def as_root(*command):
    """Runs a command that takes root: through sudo, unless the tests run as root."""
    through = [] if os.geteuid() == 0 else ["sudo", "--non-interactive"]
    subprocess.run([*through, *command], check=True)


@contextmanager
def small_file_system(directory, size, owner=None):
    """A tmpfs of its own at `directory` for as long as the block lasts, which only its owner may enter: the user of
    this name, or else the tests' user and so whatever they start as that user."""
    directory.mkdir()
    user = pwd.getpwnam(owner) if owner else pwd.getpwuid(os.getuid())
    options = f"size={size},mode=0700,uid={user.pw_uid},gid={user.pw_gid}"
    as_root("mount", "-t", "tmpfs", "-o", options, "parlivox-test", directory)
    try:
        yield directory
    finally:
        as_root("umount", directory)


def fill(path, room=0):
    """Fills the file system with the file `path`, but for about `room` bytes."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(descriptor, bytes(1 << 16))
    except OSError as full:
        assert full.errno == errno.ENOSPC
    finally:
        os.close(descriptor)
    os.truncate(path, max(0, path.stat().st_size - room))
