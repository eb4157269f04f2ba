"""A database of one test's own in the scratch cluster."""

import os
from contextlib import contextmanager
from datetime import datetime
from functools import cache

import psycopg
from psycopg.conninfo import make_conninfo
from psycopg.rows import dict_row
from psycopg.types.json import Jsonb

from .values import new_id
from .waiting import PATIENCE, background, eventually

WRITE_LOCK = 847204


@cache
def _cluster():
    return psycopg.connect(os.environ["TEST_DATABASE_URL"], autocommit=True)


class Database:
    """Every statement commits at once. Parameters are written %s; a dict is sent as jsonb, a list as an array."""

    def __init__(self, template="template0"):
        self.name = f"test_{new_id()}"
        self.url = make_conninfo(os.environ["TEST_DATABASE_URL"], dbname=self.name)
        _cluster().execute(f"CREATE DATABASE {self.name} TEMPLATE {template}")
        self._connection = self.connect()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.disconnect()
        _cluster().execute(f"DROP DATABASE {self.name} WITH (FORCE)")

    def connect(self):
        """A further psycopg connection, for a test that keeps a transaction open."""
        options = f"-c statement_timeout={PATIENCE}s"
        return psycopg.connect(self.url, autocommit=True, row_factory=dict_row, options=options)

    def disconnect(self):
        self._connection.close()

    def execute(self, sql, *parameters):
        adapted = [Jsonb(value) if isinstance(value, dict) else value for value in parameters]
        return self._connection.execute(sql, adapted or None, prepare=False)

    def all(self, sql, *parameters):
        """The rows, as dicts."""
        return self.execute(sql, *parameters).fetchall()

    def one(self, sql, *parameters):
        """The only row."""
        rows = self.all(sql, *parameters)
        assert len(rows) == 1, sql
        return rows[0]

    def value(self, sql, *parameters):
        """The only value of the only row."""
        [value] = self.one(sql, *parameters).values()
        return value

    def column(self, sql, *parameters):
        """The only value of each row."""
        return [value for [value] in map(dict.values, self.all(sql, *parameters))]

    def insert(self, table, /, **columns):
        """Inserts a row and returns it whole."""
        places = ", ".join(["%s"] * len(columns))
        return self.one(f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({places}) RETURNING *", *columns.values())

    def update(self, table, row_id, /, **columns):
        """Changes the row with this id and returns it whole."""
        assignments = ", ".join(f"{name} = %s" for name in columns)
        return self.one(f"UPDATE {table} SET {assignments} WHERE id = %s RETURNING *", *columns.values(), row_id)

    def document(self, table, row_id):
        """The JSON document of a row of a table that keeps one in `data`."""
        return self.value(f"SELECT data FROM {table} WHERE id = %s", row_id)

    def amend(self, table, row_id, /, **members):
        """Replaces members of such a document. A datetime is written as RFC 3339."""
        members = {name: value.isoformat() if isinstance(value, datetime) else value for name, value in members.items()}
        self.one(f"UPDATE {table} SET data = data || %s WHERE id = %s RETURNING id", members, row_id)

    @contextmanager
    def lock(self, key=WRITE_LOCK):
        """Holds an advisory lock, by default the one that every writer queues on."""
        with self.connect() as holder:
            holder.execute("SELECT pg_advisory_lock(%s)", [key])
            yield

    def lock_waiters(self):
        return self.value(
            """SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database
               WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = current_database()"""
        )

    @contextmanager
    def queued(self, request):
        """Holds the write lock, starts `request()`, and yields its future once it is waiting for the lock."""
        with self.lock():
            others = eventually(self.lock_waiters)  # The sweeper, which must not be mistaken for the request.
            future = background(request)
            eventually(lambda: future.done() or self.lock_waiters() > others)
            assert not future.done(), f"did not wait for the lock: {future.result()}"
            yield future

    def behind_lock(self, request, meanwhile):
        """The result of `request()` when `meanwhile()` happens after its authentication and before its transaction."""
        with self.queued(request) as future:
            meanwhile()
        return future.result()

    @contextmanager
    def failing(self, table, operation="INSERT", sqlstate="P0001"):
        """Makes this operation on the table raise an error with this SQLSTATE, whose text is "injected failure".

        Yields a function that counts the failures so far: a sequence, which no rollback takes back.
        """
        self.execute(
            f"""CREATE SEQUENCE IF NOT EXISTS injected_failures;
                SELECT setval('injected_failures', 1, false);
                CREATE OR REPLACE FUNCTION injected_failure() RETURNS trigger LANGUAGE plpgsql
                  AS $$ BEGIN
                    PERFORM nextval('injected_failures'); RAISE 'injected failure' USING ERRCODE = '{sqlstate}';
                  END $$;
                CREATE TRIGGER injected_failure BEFORE {operation} ON {table}
                  FOR EACH ROW EXECUTE FUNCTION injected_failure()"""
        )
        try:
            yield lambda: self.value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM injected_failures")
        finally:
            self.execute(f"DROP TRIGGER injected_failure ON {table}")

    @contextmanager
    def outage(self):
        """Cuts the server's connections and refuses new ones. The test's own connection keeps working."""
        _cluster().execute(f"ALTER DATABASE {self.name} ALLOW_CONNECTIONS false")
        try:
            others = "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
            eventually(lambda: not self.all(f"SELECT pg_terminate_backend(pid) {others}"))
            yield
        finally:
            _cluster().execute(f"ALTER DATABASE {self.name} ALLOW_CONNECTIONS true")
