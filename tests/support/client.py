"""Clients of the server: HTTP, WebSocket, and a bare connection for what a well-behaved client cannot send."""

import copy
import json
import socket
import time
from functools import partialmethod

import httpx
import websocket
from websocket import ABNF

from .waiting import PATIENCE


class Reply:
    def __init__(self, status, headers, content):
        self.status = status
        self.headers = httpx.Headers(headers)
        self.content = content

    def __repr__(self):
        return f"<{self.status} {self.content[:500].decode(errors='replace').strip()}>"

    @property
    def text(self):
        return self.content.decode()

    def json(self):
        return json.loads(self.content)

    def expect(self, status):
        """Checks the status. Returns the body: decoded if it is JSON, else as bytes."""
        __tracebackhide__ = True
        if self.status != status:
            raise AssertionError(f"expected {status}, got {self}")
        is_json = self.headers.get("Content-Type", "").startswith("application/json")
        return self.json() if is_json and self.content else self.content

    ok = partialmethod(expect, 200)
    created = partialmethod(expect, 201)

    def refused(self, status, code, message=None):
        """Checks the status and the error envelope, and returns the envelope's inner object."""
        __tracebackhide__ = True
        body = self.expect(status)
        error = body.get("error", {}) if isinstance(body, dict) else {}
        if error.get("code") != code or message not in (None, error.get("message")):
            raise AssertionError(f"expected {status} {code} {message or ''}, got {self}")
        return error


def _merged(headers, changes):
    return {name: value for name, value in (headers | dict(changes or {})).items() if value is not None}


def _disable_nagle(event, details):
    """httpx writes head and body apart, and the body would wait 40 ms for a delayed acknowledgement."""
    if event == "connection.connect_tcp.complete":
        details["return_value"].get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Client:
    """Sends its headers with every request. Wherever headers are given, the value None removes one."""

    def __init__(self, server, token=None):
        self.server = server
        self.token = token
        self.headers = {"Authorization": f"Bearer {token}"} if token else {}

    def with_headers(self, headers):
        twin = copy.copy(self)
        twin.headers = _merged(self.headers, headers)
        return twin

    def as_instance(self, device_id, instance_id):
        return self.with_headers({"X-Device-ID": device_id, "X-Instance-ID": instance_id})

    def on(self, server):
        twin = copy.copy(self)
        twin.server = server
        return twin

    def request(self, method, path, body=None, *, headers=None, **options):
        options |= {"json": body, "headers": _merged(self.headers, headers), "extensions": {"trace": _disable_nagle}}
        response = self.server.http.request(method, self.server.url + path, **options)
        return Reply(response.status_code, response.headers, response.content)

    get = partialmethod(request, "GET")
    head = partialmethod(request, "HEAD")
    post = partialmethod(request, "POST")
    put = partialmethod(request, "PUT")
    patch = partialmethod(request, "PATCH")
    delete = partialmethod(request, "DELETE")

    def socket(self, path="/v1/events/ws", *, headers=None, subprotocols=None):
        """Opens a WebSocket, or raises UpgradeRefused."""
        return Socket(
            self.server.connect(), f"ws://{self.server.address}{path}", _merged(self.headers, headers), subprotocols
        )


class UpgradeRefused(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


class Socket:
    """A WebSocket that answers nothing by itself, not even heartbeats."""

    def __init__(self, connection, url, headers, subprotocols):
        self.wire = websocket.WebSocket(skip_utf8_validation=True)
        try:
            self.wire.connect(url, socket=connection, header=headers, subprotocols=subprotocols, suppress_origin=True)
        except websocket.WebSocketBadStatusException as refusal:
            raise UpgradeRefused(refusal.status_code) from None
        self.headers = httpx.Headers(self.wire.getheaders())
        self._ending = None

    def send(self, message):
        """Sends text as it is, bytes as a binary message, and anything else as JSON. Raises ConnectionError once the
        socket has ended, as a read on another thread may have found."""
        try:
            if isinstance(message, bytes):
                self.wire.send_binary(message)
            else:
                self.wire.send(message if isinstance(message, str) else json.dumps(message))
        except websocket.WebSocketConnectionClosedException as ended:
            raise ConnectionError(ended) from None

    def receive(self, type=None):
        """The next message; with `type`, the next of that type, skipping others."""
        deadline = time.monotonic() + PATIENCE
        while True:
            message = self._read(deadline)
            assert message is not None, f"the socket ended: {self._ending}"
            if type is None or message.get("type") == type:
                return message

    def next(self):
        """The next message, or None once the socket has ended."""
        return self._read(time.monotonic() + PATIENCE)

    def drain(self):
        """Reads to the end. Returns the messages, and the close frame's (code, reason) or None if there was none."""
        deadline = time.monotonic() + PATIENCE
        return list(iter(lambda: self._read(deadline), None)), self._ending

    def closed(self):
        """Waits for the end. Returns the close frame's (code, reason), or None if the connection was just dropped."""
        return self.drain()[1]

    def close(self):
        self.wire.close()

    def _read(self, deadline):
        payload = b""
        while True:
            assert time.monotonic() < deadline, "the socket sent everything but what was awaited"
            try:
                frame = self.wire.recv_frame()
            except (websocket.WebSocketConnectionClosedException, ConnectionError):
                return None
            if frame.opcode == ABNF.OPCODE_CLOSE:
                self._ending = (int.from_bytes(frame.data[:2], "big"), frame.data[2:].decode())
                return None
            if frame.opcode not in (ABNF.OPCODE_PING, ABNF.OPCODE_PONG):
                payload += frame.data
                if frame.fin:
                    return json.loads(payload)


class RawConnection:
    def __init__(self, connection):
        self.socket = connection
        self._reader = connection.makefile("rb")

    def send(self, data):
        self.socket.sendall(data.encode() if isinstance(data, str) else data)
        return self

    def send_head(self, method, target, headers=None):
        lines = [f"{name}: {value}\r\n" for name, value in _merged({"Host": "localhost"}, headers).items()]
        return self.send(f"{method} {target} HTTP/1.1\r\n{''.join(lines)}\r\n")

    def reply(self, body=True):
        """Reads one answer, which may be an interim one. After HEAD, pass body=False."""
        status_line = self._reader.readline()
        assert status_line.startswith(b"HTTP/1.")
        lines = iter(lambda: self._reader.readline().rstrip(b"\r\n"), b"")
        headers = httpx.Headers([(name, value.strip()) for name, value in (line.split(b":", 1) for line in lines)])
        content = self._reader.read(int(headers.get("Content-Length", 0))) if body else b""
        return Reply(int(status_line.split()[1]), headers, content)

    def rest(self):
        """Everything up to the server's orderly close."""
        return self._reader.read()

    def close(self):
        self._reader.close()
        self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
