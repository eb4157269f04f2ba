"""The real server as a child process."""

import json
import os
import re
import socket
import subprocess
from contextlib import ExitStack, suppress
from pathlib import Path

import httpx

from .client import Client, RawConnection
from .values import new_id
from .waiting import PATIENCE, eventually

BUILD_DIR = Path(os.environ.get("TEST_BUILD_DIR", ""))

_INHERITED = ("PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
_SANITISER_REPORT = re.compile(r"^(?!\{).*(Sanitizer|runtime error:)", re.MULTILINE)


def routes(router=None):
    """The method and path of every route, or of those of the "open" or the "authenticated" router."""
    listing = subprocess.run([BUILD_DIR / "list_routes"], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in listing.splitlines()]
    return [(row[1], row[2]) for row in rows if len(row) == 3 and router in (None, row[0])]


class Server:
    """Settings are environment variables. Clients stay usable across a restart, although the port changes."""

    def __init__(self, db, directory, program="parlivox", **settings):
        self.program = program
        self.db = db
        self.directory = directory
        self.file_root = settings.get("FILE_ROOT", directory / "files")
        self.settings = {
            "DATABASE_URL": db.url,
            "LISTEN_ADDR": "127.0.0.1:0",
            "FILE_ROOT": self.file_root,
            "TZ": "America/St_Johns",  # Exposes code that takes local time for UTC.
        } | settings
        self.process = None
        self.address = None
        self._resources = ExitStack()
        # Without verify=False every client would load the system's certificates, which takes longer than most tests.
        self.http = self._resources.enter_context(
            httpx.Client(verify=False, trust_env=False, timeout=PATIENCE, limits=httpx.Limits(max_connections=None))
        )

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    @property
    def url(self):
        return f"http://{self.address}"

    def start(self, wait=True):
        environment = {name: os.environ.get(name) for name in _INHERITED} | self.settings
        self._log_path = self.directory / f"server-{new_id()}.log"
        self._exit_checked = False
        with self._log_path.open("wb") as log:
            self.process = subprocess.Popen(
                [BUILD_DIR / self.program],
                env={name: str(value) for name, value in environment.items() if value is not None},
                cwd=self.directory,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )
        return self.wait_until_listening() if wait else self

    def wait_until_listening(self):
        eventually(lambda: self.logs("parlivox listening") or self.process.poll() is not None)
        assert self.process.poll() is None, f"the server did not start:\n{self.output}"
        self.address = self.logs("parlivox listening")[0]["address"]
        return self

    def wait_for_exit(self):
        """Returns the exit status, which is then the test's to judge."""
        self._exit_checked = True
        try:
            status = self.process.wait(PATIENCE)
        finally:
            self.process.kill()
            print(self.output, end="")
        assert not _SANITISER_REPORT.search(self.output), "a sanitiser reported an error"
        return status

    def stop(self):
        self.process.terminate()
        assert self.wait_for_exit() == 0

    def restart(self, **settings):
        """Stops the server and starts it with these settings changed."""
        self.stop()
        self.settings |= settings
        return self.start()

    def close(self):
        self._resources.close()
        if self.process and not self._exit_checked:
            self.stop()

    @property
    def output(self):
        """Everything that the current process has written."""
        return self._log_path.read_text(errors="replace")

    def logs(self, msg=None):
        """The current process's log records, or those with this message."""
        complete_lines = self.output.split("\n")[:-1]
        records = [json.loads(line) for line in complete_lines if line.startswith("{")]
        return [record for record in records if msg in (None, record["msg"])]

    def client(self, token=None):
        return Client(self, token)

    def connect(self, source="127.0.0.1"):
        """A TCP connection that ends with the test. Any 127.x.y.z will do as the peer address `source`."""
        host, port = self.address.rsplit(":", 1)
        connection = socket.create_connection((host, int(port)), PATIENCE, (source, 0))
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._resources.callback(_hang_up, connection)
        return connection

    def raw(self, source="127.0.0.1"):
        return RawConnection(self.connect(source))


def _hang_up(connection):
    with connection, suppress(OSError):
        connection.shutdown(socket.SHUT_RDWR)
