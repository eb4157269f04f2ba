"""Every route that the router knows, against callers and input that mean no good.

The sweep takes the routes from the router's own list and what each handler reads (query parameters, body members,
form fields, the limits that it applies to texts) from the sources, through support/inputs.py, so that a route added
later is swept without a line here.
"""

import re
from pathlib import Path
from urllib.parse import unquote_to_bytes

import pytest

from support import new_id, routes
from support.chat import seed_file, send
from support.inputs import Inputs, route_inputs

PASSWORD = "a password to keep"

MALFORMED_BODIES = [
    b"",
    b'{"id":',
    b"{} {}",
    b"[]",
    b"null",
    b"[" * 100_000,
    b'{"body":' * 5000 + b"1" + b"}" * 5000,
    b'{"name":"' + b"x" * (1 << 20) + b'"}',
    b'{"name":1e999999,"version":1e999999}',
]
# For a route whose handler the sources do not show, such as one registered under a computed pattern.
GUESSED = Inputs(
    query=set("limit cursor version after before after_seq before_seq q status conversation_id parent_id".split()),
    members=set("id name title kind body reason status state version cursor conversation_id user_id".split()),
)

# Texts that no stored text can hold: NUL, and bytes that are not UTF-8. Such a value names nothing.
NAMELESS = {"nul": "%00", "not UTF-8": "%FF", "overlong": "%C0%AF"}
# A text is written around "%s", which stands for a tag of its own (see Tags), TAG_BYTES long.
TAG_BYTES = 10
QUERY_FORMS = {form: f"%s{text}tail" for form, text in NAMELESS.items()} | {
    "minus zero": "-0", "beyond a double": "1e400", "year 0": "0000-03-01T00:00:00Z",
    "year 10000": "10000-01-01T00:00:00Z",
}
JSON_FORMS = {
    "nul": b'"%s\\u0000tail"', "not UTF-8": b'"%s\xfftail"', "overlong": b'"%s\xc0\xaf"',
    "surrogate": b'"%s\\ud800"', "nul in a list": b'["%s\\u0000"]',
    "injection": b"\"%s'; SELECT pg_sleep(60) --\"",
    "minus zero": b"-0", "beyond a double": b"1e400", "least integer": b"-9223372036854775808",
    "year 0": b'"0000-03-01T00:00:00Z"', "year 10000": b'"10000-01-01T00:00:00Z"',
}
# The headers by which a caller is known, each with what its value begins with.
IDENTITY_HEADERS = {"Authorization": b"Bearer ", "X-Device-ID": b"", "X-Instance-ID": b""}
HEADER_FORMS = {"not UTF-8": b"%s\xff", "overlong": b"%s\xc0\xaf", "over its bound": b"%s" + b"x" * 151}
PATH_EXTRAS = ["..%2F..%2Fetc%2Fpasswd", "'%20OR%20''='", "x" * 10_000]

# Routes that end the caller's session when they succeed: they are swept with identifiers that name nothing only.
ENDING_THE_SESSION = {("POST", "/v1/organizations/{id}/switch")}

DATABASE_TEXT = re.compile(r"violates|syntax error|invalid input syntax|invalid byte sequence|relation \"|SQLSTATE")


def filled(path, value):
    return re.sub(r"\{\w+\}", lambda _: value, path.replace("{$}", ""))


def test_no_route_under_v1_is_open_by_accident(anonymous):
    assert {path for _, path in routes("open") if path.startswith("/v1/")} == {
        "/v1/auth/login", "/v1/agent-enrollments", "/v1/human-enrollments", "/v1/livekit/webhook", "/v1/releases",
    }
    for method, path in routes("authenticated"):
        anonymous.request(method, filled(path, new_id()), {}).refused(401, "unauthorized")


def test_every_route_is_documented():
    documents = "".join(page.read_text() for page in (Path(__file__).parents[2] / "docs/api").glob("*.md"))
    listed = set(re.findall(r"`([A-Z]+) (/[^`? ]*)", documents))
    assert [route for route in routes() if (route[0], route[1].replace("{$}", "")) not in listed] == []


def test_the_sources_show_what_most_routes_read():
    """Guards the reading of the sources: were it to break, the sweep would quietly send the guessed inputs only."""
    found = route_inputs()
    assert len([route for route in routes() if route in found]) > 0.8 * len(routes())
    assert {"after_seq", "before_seq", "limit"} <= found[("GET", "/v1/conversations/{id}/messages")].query
    assert {"client_message_id", "kind", "body"} <= found[("POST", "/v1/conversations/{id}/messages")].members
    assert "file_id" in found[("POST", "/v1/files")].form_fields


class Tags:
    """Marks every hostile text with a tag of its own, and remembers those that texts nothing can hold carried, and
    those that refused requests carried."""

    def __init__(self, share):
        self.prefix = f"hx{share}t"
        self.count = 0
        self.nameless = set()
        self.refused = set()

    def next(self):
        self.count += 1
        return f"{self.prefix}{self.count:05d}x"  # TAG_BYTES long

    def stored(self, db):
        """(table, column, tag) of every stored text that holds a tag."""
        columns = db.all("""
            SELECT table_name, column_name FROM information_schema.columns
            WHERE table_schema = 'public' AND data_type IN ('text', 'character varying', 'jsonb', 'json', 'ARRAY')""")
        found = []
        for column in columns:
            table, name = column["table_name"], column["column_name"]
            values = db.column(f'SELECT "{name}"::text FROM "{table}" WHERE "{name}"::text LIKE %s', f"%{self.prefix}%")
            found += [(table, name, tag) for value in values for tag in re.findall(rf"{self.prefix}\d+x", value)]
        return found


class Probe:
    def __init__(self, what, target, body=b"{}", headers=None, tag=None):
        self.what, self.target, self.body, self.headers, self.tag = what, target, body, headers or {}, tag

    def head(self, method, caller_headers):
        """Of raw bytes: a client library would re-encode a header that is not UTF-8."""
        fields = {"Host": "localhost"} | caller_headers | {"Content-Length": len(self.body)} | self.headers
        lines = [f"{method} {self.target} HTTP/1.1".encode()]
        lines += [name.encode() + b": " + (value if isinstance(value, bytes) else str(value).encode())
                  for name, value in fields.items()]
        return b"\r\n".join(lines) + b"\r\n\r\n"


def nameless(text):
    """Whether the text, as the server gets it, holds NUL or bytes that are not UTF-8."""
    try:
        text.decode()
    except UnicodeDecodeError:
        return True
    return b"\0" in text


def tagged(form, tags, sent=lambda value: value):
    """The form with a fresh tag in place of "%s", and the tag. `sent` gives the bytes that the server reads."""
    tag = tags.next()
    value = form.replace(b"%s", tag.encode()) if isinstance(form, bytes) else form.replace("%s", tag)
    if nameless(sent(value)):
        tags.nameless.add(tag)
    return value, tag


def probes(method, path, inputs, real, tags):
    """Every input of the route in each of its hostile forms, one at a time; the rest of the request names real things,
    to get past the guards."""
    pattern = path.replace("{$}", "")
    known = [real.get(match[1], "cancel" if match[2] == "action" else new_id())
             for match in re.finditer(r"(?:([\w-]+)/)?\{(\w+)\}", pattern)]

    def target(position=None, value=None):
        values = iter(value if index == position else known[index] for index in range(len(known)))
        return re.sub(r"\{\w+\}", lambda _: next(values), pattern)

    for position, wildcard in enumerate(re.findall(r"\{(\w+)\}", pattern)):
        yield Probe(f"{wildcard} unknown", target(position, new_id()))
        for form in NAMELESS:
            value, tag = tagged(QUERY_FORMS[form], tags, unquote_to_bytes)
            yield Probe(f"{wildcard} {form}", target(position, value), tag=tag)
        yield from (Probe(f"{wildcard} {text[:20]}", target(position, text)) for text in PATH_EXTRAS)

    over_bounds = {f"over {bound}": "%s" + "x" * (bound + 1 - TAG_BYTES) for bound in sorted(inputs.bounds)}
    for name in sorted(inputs.query):
        yield Probe(f"?{name} unknown", f"{target()}?{name}={new_id()}", b"")
        for form, text in (QUERY_FORMS | over_bounds).items():
            value, tag = tagged(text, tags, unquote_to_bytes)
            yield Probe(f"?{name} {form}", f"{target()}?{name}={value}", b"", tag=tag)
    if method not in ("POST", "PUT", "PATCH"):
        return
    yield from (Probe("malformed body", target(), body) for body in MALFORMED_BODIES)
    json_forms = JSON_FORMS | {form: b'"' + text.encode() + b'"' for form, text in over_bounds.items()}
    for name in sorted(inputs.members):
        for form, value in json_forms.items():
            # Reading JSON puts U+FFFD in place of bytes that are not UTF-8; only NUL escapes name nothing there.
            value, tag = tagged(value, tags, lambda value: b"\0" if b"\\u0000" in value else b"")
            yield Probe(f".{name} {form}", target(), b'{"%s":%s}' % (name.encode(), value), tag=tag)
    multipart = {"Content-Type": "multipart/form-data; boundary=b"}
    for name in sorted(inputs.form_fields):
        for form, value in ({form: value.strip(b'"') for form, value in JSON_FORMS.items()} | {"nul": b"%s\0"}).items():
            value, tag = tagged(value, tags)
            field = b'--b\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (name.encode(), value)
            file = b'--b\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n\r\nhello\r\n--b--\r\n'
            yield Probe(f"form {name} {form}", target(), field + file, multipart, tag)


def identity_probes(path, inputs, real, tags):
    """The headers that tell who calls, and those that the route reads itself, such as a credential host's."""
    target = re.sub(r"([\w-]+)/\{\w+\}", lambda match: f"{match[1]}/{real.get(match[1], new_id())}", path)
    own = {header: b"" for header in inputs.headers if header.startswith("X-")}
    for header, start in (IDENTITY_HEADERS | own).items():
        for form, value in HEADER_FORMS.items():
            value, tag = tagged(start + value, tags)
            yield Probe(f"{header} {form}", filled(target, "cancel"), headers={header: value}, tag=tag)


def refused_by_check(name, form, reply):
    """Where a text is checked, NUL (and, in a query's filter, bytes that are not UTF-8) is refused as the check's own
    400, before anything is looked up. Wherever a statement that may write is bound to a text that no stored text can
    hold, the text is refused as `invalid_text` and nothing is written: only a read may take it to name nothing."""
    checked = form == "nul" or name.startswith("?")
    return answer_of(reply) == (400, "invalid_text") or (checked and reply.status == 400)


def answer_of(reply):
    """What the client goes by: the status and, for a refusal in JSON, its code."""
    if reply.status >= 400 and reply.headers.get("Content-Type", "").startswith("application/json"):
        return reply.status, reply.json().get("error", {}).get("code")
    return reply.status, None


SHARES = 8


class Stage:
    """A platform administrator and an agent in a conversation with a message and a file, for probes to name."""

    def __init__(self, server, org, agent, who):
        self.admin = org.person("admin", PASSWORD, role="admin")
        server.restart(PLATFORM_ADMIN_ACCOUNT_IDS=self.admin.id)
        conversation = org.conversation(self.admin, agent)
        self.real = {"conversations": conversation, "organizations": org.id}
        self.real["files"] = seed_file(self.admin, conversation)
        self.real["messages"] = send(self.admin, conversation).created()["id"]
        self.real |= dict.fromkeys(("members", "agents", "employees"), agent.id)
        self.caller = self.admin if who == "administrator" else agent
        self.secrets = re.compile("|".join([self.admin.token, agent.token, PASSWORD, r"\$2b\$", DATABASE_TEXT.pattern]))
        self.connection = server.raw()
        self.server = server

    def probes(self, method, path, tags):
        named = {} if (method, path) in ENDING_THE_SESSION else self.real
        inputs = route_inputs().get((method, path), GUESSED)
        sweep = list(probes(method, path, inputs, named, tags))
        if self.caller is not self.admin:
            sweep += identity_probes(path, inputs, self.real, tags)
        return sweep

    def send(self, method, probe):
        reply = self.connection.send(probe.head(method, self.caller.headers) + probe.body).reply()
        if reply.headers.get("Connection") == "close":
            self.connection.close()
            self.connection = self.server.raw()
        if reply.status >= 400:
            assert not self.secrets.search(reply.content.decode(errors="replace")), (method, probe.target, reply)
        return reply


@pytest.mark.parametrize("share", range(SHARES))
@pytest.mark.parametrize("who", ["administrator", "agent"])
def test_hostile_input_names_nothing_and_breaks_nothing(server, db, org, agent, who, share):
    stage, tags = Stage(server, org, agent, who), Tags(share)
    faults, differing = [], []
    for method, path in routes()[share::SHARES]:
        if path == "/v1/auth/logout":
            continue
        unknown = {}
        for probe in stage.probes(method, path, tags):
            reply = stage.send(method, probe)
            if reply.status >= 400:
                tags.refused.add(probe.tag)
            if reply.status == 500:
                faults.append(f"{method} {path} {probe.what}: {reply}")
            name, form = probe.what.split(" ", 1)
            if form == "unknown":
                unknown[name] = answer_of(reply)
            elif form in NAMELESS and name in unknown and answer_of(reply) != unknown[name]:
                if not refused_by_check(name, form, reply):
                    differing.append(f"{method} {path} {probe.what}: {answer_of(reply)}, not {unknown[name]}")
        # Otherwise every later probe would be refused at the door, and prove nothing.
        assert stage.caller.get("/v1/me").status == 200, f"{method} {path} ended the caller's session"

    assert not faults, "\n".join(faults)
    # A path or query value that no stored text can hold names nothing: the route answers as for a value that names
    # nothing it knows, unless it refuses the text.
    assert not differing, "\n".join(differing)
    assert not stage.secrets.search(server.output)
    assert [record for record in server.logs() if record["level"] == "error"] == []
    # Nothing keeps a text that no stored text can hold, cut short or altered, nor anything of a refused request; but
    # the record of refused management requests keeps their paths, with such texts percent-encoded.
    kept = [entry for entry in tags.stored(db) if entry[2] in tags.refused | tags.nameless]
    assert [entry for entry in kept if entry[0] != "management_audit"] == []

