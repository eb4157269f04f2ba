"""The operation page's blocks, which operators paste as they stand."""

import json
import re
import subprocess
from pathlib import Path

PAGE = (Path(__file__).parents[2] / "docs/operation.md").read_text()


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", PAGE, re.S | re.M)


def test_every_shell_block_is_valid_bash():
    shell = blocks("sh")
    assert len(shell) >= 10
    for block in shell:
        checked = subprocess.run(["bash", "-n"], input=block, text=True, capture_output=True, check=False)
        assert checked.returncode == 0, f"{checked.stderr}\n{block}"


def test_the_proxy_refuses_a_login_past_its_limit_as_the_server_does(anonymous):
    attempt = {"org_slug": "acme", "username": "nobody", "password": "not the password", "device_id": "phone"}
    for _ in range(12):
        anonymous.post("/v1/auth/login", attempt).expect(401)
    server = anonymous.post("/v1/auth/login", attempt)
    server.refused(429, "login_rate_limited")

    (nginx,) = blocks("nginx")
    limited = re.search(r"location @login_limited \{(.*?)\n    \}", nginx, re.S).group(1)
    assert re.search(r'default_type "(.*)";', limited).group(1) == server.headers["Content-Type"]
    assert dict(re.findall(r"add_header ([\w-]+) (\S+) always;", limited)) == {
        name: server.headers[name] for name in ("Retry-After", "Cache-Control")
    }
    assert json.loads(re.search(r"return 429 '(.*)\\n';", limited).group(1)) == server.json()
