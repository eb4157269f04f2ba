"""Every route that the router knows, against callers and input that mean no good."""

import json
import re
from pathlib import Path

import pytest

from support import new_id, routes
from support.chat import seed_file, send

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
    b'{"name":"\xff\xc0\xaf\\ud800"}',
    b'{"name":1e999999,"version":1e999999}',
    b"--b\r\nContent-Disposition: form-data; name=file; filename=\"\0\r\n\r\n",
]
# Bodies are strict, so each member goes alone: whichever routes know it then get past their decoder.
MEMBERS = """id name title kind body reason role status state version cursor display_name department_id manager_id
    conversation_id client_message_id message_id member_ids user_id request_id expires_at expected_version""".split()
VALUES = ["a\0b", "'; SELECT pg_sleep(60) --", -(2**63), ["\0"]]
PATH_VALUES = ["%00", "%FF", "..%2F..%2Fetc%2Fpasswd", "'%20OR%20''='", "x" * 10_000]
PARAMETERS = "limit cursor version after before after_seq before_seq q status conversation_id parent_id org_id".split()
QUERY_VALUES = ["%FF", "-1", "9" * 30, "%"]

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


def attacks(method, path, real):
    """Targets and bodies. Where the attack lies elsewhere, the path names real things, to get past the guards."""
    target = re.sub(r"([\w-]+)/\{\w+\}", lambda match: f"{match[1]}/{real.get(match[1], new_id())}", path)
    target = filled(target, "cancel")
    if "{" in path.replace("{$}", ""):
        yield from ((filled(path, value), b"{}") for value in PATH_VALUES)
    if method == "GET":
        yield from ((f"{target}?{name}=%00", b"") for name in PARAMETERS)
        for value in QUERY_VALUES:
            yield f"{target}?{'&'.join(f'{name}={value}' for name in PARAMETERS)}", b""
    elif method != "DELETE":
        yield from ((target, body) for body in MALFORMED_BODIES)
        yield from ((target, json.dumps({name: value}).encode()) for name in MEMBERS for value in VALUES)


@pytest.mark.parametrize("share", range(4))
@pytest.mark.parametrize("who", ["administrator", "agent"])
def test_hostile_input_gets_an_answer_and_no_secret(server, org, agent, who, share):
    admin = org.person("admin", PASSWORD, role="admin")
    server.restart(PLATFORM_ADMIN_ACCOUNT_IDS=admin.id)
    conversation = org.conversation(admin, agent)
    real = {"conversations": conversation, "files": seed_file(admin, conversation), "organizations": org.id}
    real |= {"messages": send(admin, conversation).created()["id"]} | dict.fromkeys(("members", "agents", "employees"), agent.id)
    caller = admin if who == "administrator" else agent
    secrets = re.compile("|".join([admin.token, agent.token, PASSWORD, r"\$2b\$", DATABASE_TEXT.pattern]))

    connection = server.raw()
    for method, path in routes()[share::4]:
        if path == "/v1/auth/logout":
            continue
        for target, body in attacks(method, path, real):
            headers = caller.headers | {"Content-Length": len(body), "Content-Type": "multipart/form-data; boundary=b"}
            reply = connection.send_head(method, target, headers).send(body).reply()
            if reply.headers.get("Connection") == "close":
                connection.close()
                connection = server.raw()
            if reply.status >= 400:
                assert not secrets.search(reply.content.decode()), (method, target, reply)

    assert not secrets.search(server.output)
    # Text that the database refuses is answered 500 on purpose. Nothing else may have failed.
    assert {record["error_type"] for record in server.logs() if record["level"] == "error"} <= {
        "pg::ParameterError", "pg::Error(22021)", "pg::Error(22P05)",
    }
    caller.get("/v1/me").ok()
