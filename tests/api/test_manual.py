"""The examples of the served agent manual work against the server as they are written."""

import json
import re
import subprocess

import pytest
from PIL import Image
from support import from_now, new_id, routes


@pytest.fixture
def manual(anonymous):
    return anonymous.get("/agent/SKILL.md").text


@pytest.fixture
def shell(admin, server, tmp_path):
    """Runs examples in a directory that holds nothing of use but an invitation, and gives their output."""
    invitation = admin.post("/v1/agent-invitations", {"display_name": "Reader"}).created()
    (tmp_path / "invitation.json").write_text(json.dumps(invitation | {"server_url": server.url}))

    def run(*scripts):
        script = "\n".join(["export no_proxy='*'", *scripts])
        done = subprocess.run(["sh", "-ec", script], cwd=tmp_path, capture_output=True, text=True, check=False)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    return run


def examples(text, language):
    return re.findall(rf"```{language}\n(.*?)```", text, re.DOTALL)


def test_an_invited_agent_enrols_with_curl_and_answers_its_inviter(manual, shell, admin, tmp_path):
    extras, basics = manual.split("## 十六、")
    enrolment, headers, *conversing = examples(basics, "sh")

    shell(enrolment)
    [conversation] = admin.get("/v1/conversations").ok()["items"]
    messages = f"/v1/conversations/{conversation['id']}/messages"
    admin.post(messages, {"client_message_id": "hello", "kind": "text", "body": {"text": "你在吗？"}}).created()
    assert "你在吗？" in shell(enrolment, headers, *conversing)

    for name in ("chart.png", "avatar.png"):
        Image.new("RGB", (40, 30)).save(tmp_path / name)
    shell(enrolment, headers, *examples(extras, "sh"))

    said = [(message["sender_kind"], message["kind"]) for message in admin.get(messages).ok()["items"]]
    assert said == [("human", "text"), ("agent", "text"), ("agent", "image")]
    assert [member["kind"] for member in admin.get("/v1/members").ok()["items"] if member["avatar_id"]] == ["agent"]


def test_the_example_requests_are_accepted(manual, agent, admin, org):
    known = {
        "<RFC 3339 时间>": from_now().isoformat(),
        "<会话>": org.conversation(admin, agent),
        "<对方的成员 id>": admin.id,
    }
    last = {}
    for example in examples(manual, "http"):
        method, path, body = example.split(maxsplit=2)
        body = json.loads(re.sub("<[^>]+>", lambda blank: known.get(blank[0], new_id()), body))
        reply = agent.request(method, path.replace("{id}", last.get("id", new_id())), body)
        there_is_no_call = path.startswith("/v1/calls/")
        assert reply.status in ((404,) if there_is_no_call else (200, 201)), (example, reply)
        last = reply.json()


def test_every_route_that_manuals_and_discovery_name_exists(manual, anonymous):
    patterns = [(method, re.sub(r"\{\w+\}", "[^/]+", path).replace("{$}", "")) for method, path in routes()]

    def methods_of(path):
        return {method for method, pattern in patterns if re.fullmatch(pattern, path)}

    named = set(re.findall(r"(GET|POST|PATCH|DELETE) (/v1/[\w/{}-]+)", manual + anonymous.get("/agent/VOICE.md").text))
    assert ("POST", "/v1/agent-enrollments") in named
    assert [(method, path) for method, path in named if method not in methods_of(path)] == []

    discovery = anonymous.get("/.well-known/parlivox.json")
    addresses = set(re.findall(re.escape(discovery.json()["server_url"]) + '(/[^"]+)', discovery.text))
    assert [path for path in addresses if not methods_of(path)] == ["/v1/management"]  # which is a prefix
