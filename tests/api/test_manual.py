"""The examples of the served agent manual work against the server as they are written."""

import json
import re
import subprocess

import pytest
from PIL import Image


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
