"""Identifiers, digests and times, computed independently of the server."""

import ctypes
import hashlib
import hmac
import re
import secrets
from datetime import datetime, timedelta, timezone

_libcrypt = ctypes.PyDLL("libcrypt.so.1")  # PyDLL keeps the interpreter lock, which guards crypt's static buffer.
_libcrypt.crypt.restype = ctypes.c_char_p


def new_id():
    return secrets.token_hex(16)


def new_token():
    return secrets.token_hex(32)


def sha256(data):
    return hashlib.sha256(data.encode() if isinstance(data, str) else data).hexdigest()


def bcrypt(password, setting="$2b$04$" + "." * 22):
    """A hash at the lowest cost; with a stored hash as `setting`, that hash again if the password is right."""
    return _libcrypt.crypt(password.encode(), setting.encode()).decode()


def derived_token(key, suffix):
    """The agent token that an enrolment with this key and suffix must give."""
    return hmac.new(key.encode(), f"parlivox/agent-credential/v1:\0{suffix}".encode(), "sha256").hexdigest()


def from_now(**offset):
    """from_now(days=1), from_now(seconds=-5)"""
    return datetime.now(timezone.utc) + timedelta(**offset)


def parse_time(text):
    """Reads a time in the server's form: RFC 3339 in UTC, without trailing fractional zeros."""
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", text)
    return datetime.fromisoformat(text)
