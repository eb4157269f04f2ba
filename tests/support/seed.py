"""Organisations and members, written straight into the database. Keyword arguments are further columns."""

from .client import Client
from .values import bcrypt, from_now, new_id, new_token, sha256


class Member(Client):
    """A client with a member's credentials: id, org, username, token, device_id, and session_id or instance_id."""

    def __init__(self, org, user, token, device_id, session_id=None, instance_id=None):
        super().__init__(org.server, token)
        self.org = org
        self.id = user["id"]
        self.username = user["username"]
        self.device_id = device_id
        self.session_id = session_id
        self.instance_id = instance_id
        self._cursor = 0
        if instance_id:
            self.headers |= {"X-Device-ID": device_id, "X-Instance-ID": instance_id}

    def __repr__(self):
        return f"<{self.username} of {self.org.slug}>"

    def events(self, type=None):
        """Polls the whole stream, and returns its events or those of one type."""
        self._cursor = 0
        return self.new_events(type)

    def new_events(self, type=None):
        """Like events(), from where the last call of either ended."""
        found = []
        while True:
            page = self.get("/v1/events", params={"cursor": self._cursor, "limit": 200}).ok()
            found += [event for event in page["items"] if type in (None, event["type"])]
            if page["next_cursor"] == self._cursor:
                return found
            self._cursor = page["next_cursor"]

    def seed_event(self, type="test.happened", data=None, **columns):
        """Appends an event to this member's stream and returns its id."""
        row = {"org_id": self.org.id, "user_id": self.id, "type": type, "data": data or {}} | columns
        return self.org.db.insert("events", **row)["id"]

    def on_device(self, device_id):
        """This person, logged in on a further device."""
        return self.org.session({"id": self.id, "username": self.username}, device_id)


class Organisation:
    def __init__(self, server, slug):
        self.server = server
        self.db = server.db
        self.id = new_id()
        self.slug = slug
        self.name = slug.title()
        self.db.insert("orgs", id=self.id, slug=slug, name=self.name)

    def person(self, username, password=None, **columns):
        """A person who is logged in on the device "desk". Only with a password can they log in again."""
        defaults = {"realtime_audio": True, "video_input": True, "video_output": True}
        user = self._user(
            username, "human", defaults | {"password_hash": bcrypt(password) if password else ""} | columns
        )
        return self.session(user, "desk")

    def seat(self, account, **columns):
        """A seat here for a person of another organisation, with a session that has switched to it."""
        user = self._user(account.username, "human", {"home_org_id": account.org.id} | columns)
        self.db.insert("human_organization_access", account_user_id=account.id, org_id=self.id, user_id=user["id"])
        return self.session(user, "desk", account_user_id=account.id)

    def agent(self, username, registered=True, **columns):
        """An agent whose instance has just registered on the device "host", or one that has never registered."""
        token = new_token()
        defaults = {"agent_token_hash": sha256(token), "last_seen": from_now() if registered else None}
        user = self._user(username, "agent", defaults | columns)
        if not registered:
            return Member(self, user, token, "agent-default")
        instance_id = new_id()
        self.db.insert("devices", user_id=user["id"], device_id="host", machine_name="Host", instance_id=instance_id)
        return Member(self, user, token, "host", instance_id=instance_id)

    def conversation(self, owner, *others, **columns):
        """A group of these members, made without events. Returns its id."""
        row = {"id": new_id(), "org_id": self.id, "kind": "group", "title": "Group", "owner_id": owner.id} | columns
        self.db.insert("conversations", **row)
        for member in (owner, *others):
            self.db.insert("conversation_members", conversation_id=row["id"], user_id=member.id)
        return row["id"]

    def grant(self, subject, issuer, *capabilities, **columns):
        """A management grant, by default over this organisation. Returns its id."""
        row = {
            "id": new_id(),
            "scope": "organization",
            "org_id": self.id if columns.get("scope", "organization") == "organization" else "",
            "subject_id": subject.id,
            "granted_by": issuer.id,
            "capabilities": list(capabilities),
            "reason": "seeded",
            "expires_at": from_now(days=1),
            "request_id": new_id(),
            "request_hash": new_token(),
        }
        return self.db.insert("management_grants", **row | columns)["id"]

    def session(self, user, device_id, **columns):
        token, session_id = new_token(), new_id()
        self.db.execute(
            "INSERT INTO devices (user_id, device_id) VALUES (%s, %s) ON CONFLICT DO NOTHING", user["id"], device_id
        )
        row = {"id": session_id, "user_id": user["id"], "device_id": device_id, "token_hash": sha256(token)}
        self.db.insert("sessions", **row | {"expires_at": from_now(days=30)} | columns)
        return Member(self, user, token, device_id, session_id=session_id)

    def _user(self, username, kind, columns):
        row = {"id": new_id(), "org_id": self.id, "username": username, "display_name": username.title(), "kind": kind}
        return self.db.insert("users", **row | columns)
