"""What tests import; tests/conftest.py describes the whole."""

from .client import Client, Reply, Socket, UpgradeRefused
from .credential_host import CredentialHost
from .database import Database
from .seed import Member, Organisation
from .server import BUILD_DIR, Server, routes
from .values import bcrypt, derived_token, from_now, new_id, new_token, parse_time, sha256
from .waiting import at_work, background, concurrently, eventually
