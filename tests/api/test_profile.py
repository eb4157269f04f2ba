"""Members rename themselves, and people change their password."""

import pytest
from support import bcrypt, from_now

OLD, NEW = "the old password", "the new password"


@pytest.fixture
def carol(org):
    return org.person("carol", password=OLD, last_seen=from_now())


def change_password(member, current=OLD, new=NEW):
    return member.post("/v1/me/password", {"current_password": current, "new_password": new})


def test_a_rename_concerns_one_seat_and_its_organisation(carol, agent, outsider):
    seat = outsider.org.seat(carol)
    for name in ("\u3000", "x" * 201, "a\0b"):
        seat.patch("/v1/me", {"display_name": name}).refused(400, "invalid_name")
    renamed = seat.patch("/v1/me", {"display_name": f"\u3000{'x' * 200} "}).ok()["user"]
    assert (renamed["id"], renamed["display_name"]) == (seat.id, "x" * 200)
    assert carol.get("/v1/me").ok()["user"]["display_name"] == "Carol"

    robot = agent.patch("/v1/me", {"display_name": "Robot"}).ok()["user"]
    assert robot["tool_connected"]
    assert [event["data"] for event in outsider.events("member.updated")] == [renamed]
    assert [event["data"] for event in carol.events("member.updated")] == [robot]


def test_a_change_from_any_seat_logs_the_account_out_everywhere(carol, org, other_org, anonymous, db):
    bystander = org.person("bystander", last_seen=from_now())
    phone, seat = carol.on_device("phone"), other_org.seat(carol, last_seen=from_now())
    assert change_password(seat).ok() == {"ok": True, "reauthenticate": True}

    for ended in (carol, phone, seat):
        ended.get("/v1/me").refused(401, "unauthorized")
    assert db.column("SELECT user_id FROM sessions") == [bystander.id]
    assert db.column("SELECT user_id FROM devices WHERE last_seen <> 'epoch'") == [bystander.id]
    assert db.column("SELECT id FROM users WHERE last_seen IS NOT NULL") == [bystander.id]
    assert db.column("SELECT id FROM users WHERE password_hash <> ''") == [carol.id]
    login = {"org_slug": "acme", "username": "carol", "device_id": "desk"}
    anonymous.post("/v1/auth/login", login | {"password": OLD}).refused(401, "invalid_credentials")
    anonymous.post("/v1/auth/login", login | {"password": NEW}).ok()


def test_guesses_are_limited_per_account_and_malformed_requests_are_not_counted(carol, agent, other_org):
    agent.post("/v1/me/password", content="{").refused(403, "human_only")
    for current, new in [(OLD, "x" * 11), (OLD, "x" * 73), ("x" * 73, NEW)]:
        change_password(carol, current, new).refused(400, "weak_password", "新密码长度需要 12 至 72 字节")
    for guess in [OLD + "\0more", ""] * 6:
        change_password(carol, guess).refused(401, "invalid_password")
    change_password(other_org.seat(carol)).refused(429, "rate_limited")


def test_a_change_that_fails_or_is_overtaken_changes_nothing(carol, db):
    with db.failing("devices", "UPDATE"):
        change_password(carol).refused(500, "internal_error")

    rival = bcrypt("someone else's choice")
    overtaken = db.behind_lock(lambda: change_password(carol), lambda: db.update("users", carol.id, password_hash=rival))
    overtaken.refused(409, "password_changed")
    assert db.value("SELECT password_hash FROM users") == rival
    carol.get("/v1/me").ok()
