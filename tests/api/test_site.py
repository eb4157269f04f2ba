"""The public pages, discovery, release notes, employee guidelines and downloads."""

import html
import json
import os
import re
from pathlib import Path
from urllib.parse import urldefrag, urljoin

import pytest
from support import from_now, sha256

SITE = Path(__file__).parents[2] / "server/internal/app/site"
BASE = "https://chat.example"
NOT_FOUND = b"404 page not found\n"

OWN_ORIGIN = "script-src 'self'; connect-src 'self'; img-src 'self' data:; base-uri 'none'"
LANDING = f"default-src 'none'; style-src 'unsafe-inline'; {OWN_ORIGIN}; form-action 'none'; frame-ancestors 'none'"
APPLICATION = f"default-src 'none'; style-src 'self'; {OWN_ORIGIN}; form-action 'self'; frame-ancestors 'none'"

# Path, the files that make it up, type, security policy, cache control and referrer policy.
PAGES = [
    ("/", "index.html", "html", LANDING, "no-cache", "no-referrer"),
    ("/agent/", "index.html", "html", LANDING, "no-cache", "no-referrer"),
    ("/agent/SKILL.md", "SKILL.md", "plain", None, "no-cache", "no-referrer"),
    ("/llms.txt", "SKILL.md", "plain", None, "no-cache", "no-referrer"),
    ("/agent/VOICE.md", "VOICE.md", "plain", None, "no-cache", "no-referrer"),
    ("/agent/EMPLOYEE.md", "EMPLOYEE.md", "plain", None, "no-cache", "no-referrer"),
    ("/feedback/", "feedback.html", "html", APPLICATION, "no-cache", "same-origin"),
    ("/feedback/app.js", "feedback.js", "javascript", APPLICATION, "no-cache", "same-origin"),
    ("/feedback/style.css", "application.css feedback.css", "css", APPLICATION, "no-cache", "same-origin"),
    ("/admin/", "console.html", "html", APPLICATION, "no-store", "no-referrer"),
    ("/admin/app.js", "console/*.js", "javascript", APPLICATION, "no-store", "no-referrer"),
    ("/admin/style.css", "application.css console.css", "css", APPLICATION, "no-store", "no-referrer"),
]

pytestmark = pytest.mark.settings(PUBLIC_URL=BASE + "//")


@pytest.fixture
def downloads(tmp_path):
    (tmp_path / "downloads").mkdir()
    return tmp_path / "downloads"


@pytest.fixture
def visitor(launch, downloads):
    """A client of a server that has a download directory."""
    return launch(AGENT_DOWNLOAD_DIR=downloads).client()


def test_pages_are_served_byte_for_byte_and_without_the_database(anonymous, db):
    with db.outage():
        for path, files, subtype, policy, caching, referrer in PAGES:
            page = anonymous.get(path)
            sources = [file for pattern in files.split() for file in sorted(SITE.glob(pattern))]
            assert page.ok() == b"".join(file.read_bytes() for file in sources), path
            names = ("Content-Type", "Content-Security-Policy", "Cache-Control", "Referrer-Policy")
            assert [page.headers.get(name) for name in names] == [f"text/{subtype}; charset=utf-8", policy, caching, referrer]
            assert page.headers["X-Content-Type-Options"] == "nosniff"
    for path in ("/agent/index.html", "/admin/index.html", "/feedback/feedback.js", "/agent/releases.json"):
        assert anonymous.get(path).expect(404) == NOT_FOUND


def test_every_link_resolves(visitor, downloads):
    reached, pending = set(), {"/"}
    while pending:
        link = pending.pop()
        reached.add(link)
        path, fragment = urldefrag(link)
        assert path.startswith("/"), f"{link} leaves the installation"
        if path.startswith("/downloads/"):
            (downloads / Path(path).name).write_text("{}")
        page = visitor.get(path)
        assert page.status == 200, link
        assert not fragment or f'id="{fragment}"' in page.text, link
        if page.headers["Content-Type"].startswith(("text/html", "text/plain")):
            targets = re.findall(r'(?:(?:href|src)="|\]\()(?!data:)([^")]+)', page.text)
            pending |= {urljoin(path, html.unescape(target)) for target in targets} - reached

    assert {page[0] for page in PAGES} - reached <= {"/llms.txt"}
    assert len(list(downloads.iterdir())) == 16


def test_discovery_is_sorted_and_follows_the_settings(anonymous, server):
    def in_key_order(members):
        assert [key for key, _ in members] == sorted(dict(members))
        return dict(members)

    reply = anonymous.get("/.well-known/parlivox.json")
    document = json.loads(reply.content, object_pairs_hook=in_key_order)
    assert len(document) == 24 and document["server_url"] == BASE
    assert reply.headers["Cache-Control"] == "no-store"
    assert '"args":["mcp","--profile","\\u003cprofile\\u003e"]' in reply.text
    for address in re.findall(r'"(http[^"]+)"', reply.text):
        assert re.fullmatch(re.escape(BASE) + r"(/[^/]+)*/?", address)

    for setting, shown in [(1000, 1000), (2**40, 100 * 2**20)]:
        server.restart(MAX_UPLOAD_BYTES=setting)
        assert anonymous.get("/.well-known/parlivox.json").ok()["media_messages"]["max_upload_bytes"] == shown


def test_release_notes_filter_by_platform(anonymous):
    history = json.loads((SITE / "releases.json").read_text())
    everything = anonymous.get("/v1/releases?platform=")
    assert everything.text == json.dumps(history, ensure_ascii=False, separators=(",", ":"))
    assert everything.headers["Cache-Control"] == "no-cache"
    for platform in ("android", "windows", "agent"):
        expected = [release for release in history["releases"] if platform in release["platforms"]]
        assert anonymous.get(f"/v1/releases?platform={platform}&platform=x").ok()["releases"] == expected
    anonymous.get("/v1/releases?platform=Android").refused(400, "invalid_platform")


def test_the_release_page_has_a_card_for_each_release(anonymous):
    page = anonymous.get("/agent/releases/")
    assert "script-src" not in page.headers["Content-Security-Policy"]
    cards = re.findall(r'<article class="release">(.*?)</article>', page.text, re.DOTALL)
    badges = {"android": "Android", "windows": "Windows", "agent": "Agent 客户端"}
    for card, release in zip(cards, anonymous.get("/v1/releases").ok()["releases"], strict=True):
        assert [html.unescape(text) for text in re.split(r"\s*<[^>]+>\s*", card) if text] == [
            release["published_at"],
            release["version"],
            release["title"],
            *(badges[platform] for platform in release["platforms"]),
            *release["changes"],
            *(["使用说明", *release["limitations"]] if release["limitations"] else []),
        ]


def test_the_guidelines_agree_wherever_they_appear(agent, anonymous):
    text = anonymous.get("/agent/EMPLOYEE.md").text
    answer = agent.get("/v1/employee-guidelines").ok()
    entry = anonymous.get("/.well-known/parlivox.json").ok()["employee_guidelines"]
    assert answer["content"] == text
    assert answer["sha256"] == entry["sha256"] == sha256(text)
    assert answer["content_url"] == entry["url"] == BASE + "/agent/EMPLOYEE.md"
    assert answer["version"] == entry["version"] and answer["version"] in text
    anonymous.get("/v1/employee-guidelines").refused(401, "unauthorized")


def leader_of(member):
    leader = member.get("/v1/employee-guidelines").ok()["context"]["leader_context"]
    details = [leader[f"manager_{key}"] for key in ("id", "org_id", "name", "kind")]
    assert all(details) if leader["status"] == "assigned" else not any(details)
    return leader["manager_id"]


def test_a_leader_is_a_live_manager_who_may_give_work(org, admin, agent, outsider, db):
    assert leader_of(org.agent("led", manager_id=admin.id)) == admin.id
    assert leader_of(org.person("person", manager_id=admin.id)) == ""
    assert leader_of(org.agent("stray", manager_id=outsider.id)) == ""
    assert leader_of(org.agent("orphan", manager_id=org.person("gone", deleted_at=from_now()).id)) == ""

    junior = org.agent("junior", manager_id=agent.id)
    org.grant(agent, admin, "employees.read")
    assert leader_of(junior) == ""
    grant = org.grant(agent, admin, "tasks.assign")
    assert leader_of(junior) == agent.id
    db.update("management_grants", grant, revoked_at=from_now())
    assert leader_of(junior) == ""


def test_a_seat_is_led_from_its_home_organisation(org, admin, other_org, outsider):
    source = org.agent("source", manager_id=admin.id)
    seat = other_org.agent("seat", source_agent_id=source.id, home_org_id=org.id, manager_id=outsider.id)
    assert seat.get("/v1/employee-guidelines").ok()["context"] == {
        "user_id": seat.id,
        "org_id": other_org.id,
        "org_name": "Globex",
        "home_org_id": org.id,
        "home_org_name": "Acme",
        "source_agent_id": source.id,
        "leader_context": {
            "status": "assigned",
            "manager_id": admin.id,
            "manager_org_id": org.id,
            "manager_name": "Admin",
            "manager_kind": "human",
            "relationship": "source_organization_manager",
            "private_contact": "use_manager_organization_profile",
        },
    }


def test_a_downloads_type_follows_its_name(visitor, downloads):
    for name, content_type, disposition in [
        ("manifest.json", "application/json", None),
        ("corvany-android-arm64.apk", "application/vnd.android.package-archive", "attachment"),
        ("corvany-windows-x64.zip", "application/zip", "attachment"),
    ]:
        (downloads / name).write_text("{}")
        reply = visitor.get(f"/downloads/{name}")
        assert (reply.text, reply.headers["Content-Type"], reply.headers["Cache-Control"]) == ("{}", content_type, "no-cache")
        assert reply.headers.get("Content-Disposition") == (disposition and f'{disposition}; filename="{name}"')


def test_downloads_resume_and_revalidate(visitor, downloads):
    path, package = "/downloads/corvany-windows-x64.zip", os.urandom(8 << 20)
    (downloads / Path(path).name).write_bytes(package)
    os.utime(downloads / Path(path).name, (0, 1_700_000_000.5))
    modified, earlier = "Tue, 14 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:19 GMT"

    interrupted = visitor.server.raw().send_head("GET", path)
    interrupted.reply(body=False)
    interrupted.close()

    head = visitor.head(path).headers
    assert (head["Last-Modified"], head["Content-Length"], head.get("ETag")) == (modified, str(len(package)), None)
    assert visitor.get(path, headers={"Range": "bytes=100-", "If-Range": modified}).expect(206) == package[100:]
    assert visitor.get(path, headers={"Range": "bytes=100-", "If-Range": earlier}).ok() == package
    parts = visitor.get(path, headers={"Range": "bytes=0-99,-50"}).expect(206)
    assert package[:100] in parts and package[-50:] in parts
    visitor.get(path, headers={"Range": f"bytes={len(package)}-"}).expect(416)
    visitor.get(path, headers={"If-Modified-Since": modified}).expect(304)
    visitor.get(path, headers={"If-Unmodified-Since": earlier}).expect(412)

    (downloads / Path(path).name).write_bytes(b"")
    for wanted in "bytes=0-", "bytes=-1":
        reply = visitor.get(path, headers={"Range": wanted})
        assert (reply.status, reply.headers["Content-Range"]) == (416, "bytes */0")
    assert visitor.get(path).ok() == b""


def test_only_regular_files_with_listed_names_are_served(visitor, downloads):
    for name in ("secret.txt", "Manifest.json", "../manifest.json"):
        (downloads / name).write_text("secret")
    (downloads / "manifest.json").symlink_to("secret.txt")
    (downloads / "android-manifest.json").mkdir()
    os.mkfifo(downloads / "desktop-manifest.json")

    for name in [*os.listdir(downloads), "..%2Fmanifest.json", "corvany-windows-x64.zip"]:
        reply = visitor.get(f"/downloads/{name}")
        assert reply.expect(404) == NOT_FOUND and "Content-Disposition" not in reply.headers

    visitor.server.restart(AGENT_DOWNLOAD_DIR=None)  # Its working directory holds a manifest.
    assert visitor.get("/downloads/manifest.json").expect(404) == NOT_FOUND
