"""A PostgreSQL cluster of one test's own, which can be crashed, restarted, frozen and filled without harm to others."""

import os
import signal
import subprocess
from contextlib import contextmanager, suppress
from pathlib import Path

import psycopg

from .database import Database
from .waiting import eventually

_CHECKOUT = Path(__file__).parents[2]

# The server names itself to the database; the test's own sessions have no name.
SERVER_BACKENDS = "SELECT pid FROM pg_stat_activity WHERE application_name = 'parlivox' AND pid <> pg_backend_pid()"


class OwnCluster(Database):
    """A durable cluster, started with these settings (NAME=value), which it keeps across restarts.

    The test's own connection survives what the server's do not: ending backends spares it, and a restart opens it
    again."""

    def __init__(self, directory, **settings):
        self.directory = Path(directory)
        self.sockets, self.url = self._shell(
            'give_to_cluster_owner "$1"; create_cluster "$1" --no-sync; start_cluster "$1" "${@:2}";'
            'echo "$CLUSTER_SOCKETS $(cluster_url postgres)"',
            *(f"{name}={value}" for name, value in settings.items()),
        ).split()
        self._stopped = []
        self._connection = self.connect()

    @property
    def owner(self):
        """The user whom the cluster's processes run as."""
        return "postgres" if os.geteuid() == 0 else None

    def __exit__(self, *_):
        self.thaw()
        self.disconnect()
        self._shell(f'CLUSTER_SOCKETS={self.sockets}; stop_cluster "$1" immediate')

    def crash_and_recover(self):
        self.restart("immediate")

    def restart(self, mode="fast"):
        """Stops the cluster in this mode (fast ends every session, immediate is a crash) and starts it again."""
        self._shell(f'postgres_program "$1" pg_ctl restart --silent --wait --mode {mode} --log "$1/server.log"')
        self._connection = self.connect()

    def stop(self):
        self.disconnect()
        self._shell('postgres_program "$1" pg_ctl stop --silent --wait --mode fast')

    def start(self):
        """With the settings of its first start, which it kept."""
        self._shell('postgres_program "$1" pg_ctl restart --silent --wait --log "$1/server.log" 2>/dev/null')
        self._connection = self.connect()

    def kill_backend(self, pid):
        """Kills one of the server's backends at once. The cluster ends every other session and recovers, without a
        restart: its postmaster, and the time that it started, live on."""
        # Until the checkpointer has ended too, a new session may still be one that the cluster is about to end.
        checkpointer = self.value("SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'")
        os.kill(pid, signal.SIGKILL)
        with suppress(psycopg.Error):
            self.disconnect()
        eventually(lambda: not Path(f"/proc/{checkpointer}").exists())
        self._connection = eventually(self._connected)

    def _connected(self):
        with suppress(psycopg.OperationalError):
            connection = self.connect()
            connection.execute("SELECT 1")
            return connection
        return None

    def end_backends(self):
        """Ends the server's sessions, and returns their process ids once they are gone."""
        ended = self.all(f"SELECT pid, pg_terminate_backend(pid, 10000) FROM ({SERVER_BACKENDS}) server")
        return [row["pid"] for row in ended]

    def server_backends(self):
        return self.column(SERVER_BACKENDS)

    @contextmanager
    def frozen(self):
        """Stops every process of the cluster: nothing it has accepted is answered, and nothing is refused."""
        self.freeze()
        try:
            yield
        finally:
            self.thaw()

    def freeze(self):
        postmaster = int((self.directory / "postmaster.pid").read_text().split()[0])
        os.kill(postmaster, signal.SIGSTOP)  # first, so that it starts no further child meanwhile
        self._stopped = [postmaster]
        for _ in range(10):
            children = set(_descendants(postmaster)) - set(self._stopped)
            if not children:
                return
            for child in children:
                with suppress(ProcessLookupError):
                    os.kill(child, signal.SIGSTOP)
            self._stopped += children
        raise AssertionError("the cluster went on starting processes while it was being stopped")

    def thaw(self):
        for process in reversed(self._stopped):
            with suppress(ProcessLookupError):
                os.kill(process, signal.SIGCONT)
        self._stopped = []

    @contextmanager
    def full(self):
        """Takes every connection slot that the server's sessions held or could take, until the end of the block."""
        held = []
        try:
            for _ in range(10):
                self.end_backends()
                held += self._take_free_slots()
                if not self.server_backends():
                    break
            assert not self.server_backends(), "the server kept a connection"
            yield
        finally:
            for connection in held:
                connection.close()

    def _take_free_slots(self):
        taken = []
        for _ in range(self.value("SELECT current_setting('max_connections')::int")):
            try:
                taken.append(psycopg.connect(self.url, autocommit=True))
            except psycopg.OperationalError as refusal:
                assert "too many clients" in str(refusal), refusal
                return taken
        raise AssertionError("every connection slot was taken and another was still given")

    def _shell(self, commands, *arguments):
        script = f"source scripts/lib/postgres.sh; is_root() {{ ((EUID == 0)); }}; {commands}"
        command = ["bash", "-euc", script, "bash", self.directory, *arguments]
        return subprocess.run(command, cwd=_CHECKOUT, check=True, stdout=subprocess.PIPE, text=True).stdout


def _descendants(parent):
    parents = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with suppress(OSError):
            fields = stat.read_text().rsplit(")", 1)[1].split()  # the command's name may hold spaces and parentheses
            parents.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    found, frontier = [], [parent]
    while frontier:
        children = parents.get(frontier.pop(), [])
        found += children
        frontier += children
    return found
