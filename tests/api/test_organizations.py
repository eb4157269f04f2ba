"""Accounts and their seats, roles, managers and runtime metadata."""

import pytest
from support import concurrently, from_now, new_id, new_token

PASSWORD = "a long enough password"


def found(client, slug="initech", name="Initech", request_id="first"):
    return client.post("/v1/organizations", {"slug": slug, "name": name, "request_id": request_id})


def switch(client, org_id, device_id="desk"):
    return client.post(f"/v1/organizations/{org_id}/switch", {"device_id": device_id})


def listed(client):
    return [(item["slug"], item["role"], item["current"]) for item in client.get("/v1/organizations").ok()["items"]]


def test_a_founder_reaches_the_new_organisation_only_by_switching(server, org, anonymous, db):
    founder = org.person("founder", PASSWORD, role="admin")
    created = found(founder, " initech ", " Initech ").created()
    new_org, seat = created["org"], created["user"]
    assert (new_org["slug"], new_org["name"]) == ("initech", "Initech")
    assert (seat["username"], seat["role"], seat["home_org_id"]) == ("founder", "admin", new_org["id"])
    assert listed(founder) == [("acme", "admin", True), ("initech", "admin", False)]
    for password in (PASSWORD, ""):
        login = {"org_slug": "initech", "username": "founder", "password": password, "device_id": "desk"}
        anonymous.post("/v1/auth/login", login).refused(401, "invalid_credentials")

    switched = switch(founder, new_org["id"]).ok()
    assert switched["org"] == new_org and switched["user"] == seat | {"online": True}
    founder.get("/v1/me").refused(401, "unauthorized")
    away = server.client(switched["token"])
    assert listed(away) == [("acme", "admin", False), ("initech", "admin", True)]
    assert found(away).ok()["user"]["id"] == seat["id"]  # the request id belongs to the account

    home = server.client(switch(away, org.id).ok()["token"])
    assert home.get("/v1/me").ok()["user"]["id"] == founder.id
    assert db.all("SELECT user_id, account_user_id FROM sessions") == [
        {"user_id": founder.id, "account_user_id": founder.id}
    ]


def test_founding_happens_once_and_refusals_store_nothing(admin, alice, agent, db):
    assert sorted(reply.status for reply in concurrently(lambda _: found(admin), range(4))) == [200, 200, 200, 201]
    found(admin, name="Other").refused(409, "request_conflict")
    found(admin, request_id="second").refused(409, "organization_exists")
    for slug in ("ab", "Abc", "-ab", "ab-", "a_b", "abc\nabc", "a" * 101):
        found(admin, slug, request_id="second").refused(400, "invalid_organization")
    found(admin, "free", " ", "second").refused(400, "invalid_organization")
    found(admin, "free", request_id="").refused(400, "invalid_organization")
    for client in (alice, agent):
        found(client, "free").refused(403, "forbidden")
    assert db.value("SELECT count(*) FROM orgs") == 2
    for slug in ("a-1", "a" * 100):
        found(admin, slug, request_id=slug).created()


def test_switching_needs_a_live_seat_and_keeps_the_session_when_it_fails(other_org, alice, agent, db):
    switch(alice, other_org.id).refused(403, "organization_forbidden")
    switch(agent, other_org.id).refused(403, "human_only")
    agent.get("/v1/organizations").refused(403, "human_only")
    seat = other_org.seat(alice)
    switch(alice, other_org.id, " ").refused(400, "invalid_device")
    with db.failing("sessions"):
        switch(alice, other_org.id).refused(500, "internal_error")
    db.update("users", seat.id, deleted_at=from_now())
    switch(alice, other_org.id).refused(403, "organization_forbidden")
    assert listed(alice) == [("acme", "member", True)]


def test_a_platform_administrator_links_an_account_once(server, org, other_org, admin, alice, agent, outsider, db):
    server.restart(PLATFORM_ADMIN_ACCOUNT_IDS=admin.id)
    carol = org.person("carol", PASSWORD)

    def link(account_id=carol.id, org_id=other_org.id, reason=" audit ", caller=admin):
        body = {"account_id": account_id, "reason": reason}
        return caller.post(f"/v1/management/organizations/{org_id}/human-links", body)

    link(caller=outsider).refused(403, "management_forbidden")
    link(reason="  ").refused(400, "invalid_link")
    link(org_id="nowhere").refused(404, "organization_not_found")
    home = link(org_id=org.id).ok()
    assert (home["user"]["id"], home["created"]) == (carol.id, False)

    seat = link().created()["user"]
    assert (seat["username"], seat["role"], seat["home_org_id"]) == (f"linked-{seat['id']}", "member", org.id)
    assert link().ok() == {"user": seat, "created": False}
    assert [event["data"] for event in outsider.events("member.updated")] == [seat]
    assert db.one("SELECT org_id, target_id, details FROM management_audit WHERE action LIKE 'account.%'") == {
        "org_id": other_org.id,
        "target_id": carol.id,
        "details": {"reason": "audit", "account_id": carol.id, "source_org_id": org.id, "seat_id": seat["id"]},
    }
    assert listed(carol) == [("acme", "member", True), ("globex", "member", False)]

    db.update("users", seat["id"], password_hash="set")
    for not_an_account in (seat["id"], agent.id, alice.id):
        link(not_an_account).refused(404, "account_not_found")
    db.update("users", seat["id"], deleted_at=from_now())
    link().refused(409, "seat_inactive")


def set_role(caller, member, role):
    return caller.patch(f"/v1/members/{member.id}/role", {"role": role})


def test_role_changes_are_guarded(admin, alice, agent, outsider):
    set_role(alice, alice, "admin").refused(403, "forbidden")
    set_role(outsider, alice, "admin").refused(404, "not_found")
    set_role(admin, alice, "Admin").refused(400, "invalid_role")
    set_role(admin, agent, "member").refused(400, "human_admin_only")
    set_role(admin, admin, "member").refused(409, "last_administrator")
    assert set_role(admin, alice, "member").ok()["user"]["role"] == "member"
    assert alice.events() == []
    assert set_role(admin, alice, "admin").ok()["user"]["role"] == "admin"
    assert [event["data"]["role"] for event in agent.events("member.updated")] == ["admin"]


def test_one_administrator_survives_simultaneous_resignations(org, db):
    admins = [org.person(f"admin{number}", role="admin") for number in range(4)]
    replies = concurrently(lambda admin: set_role(admin, admin, "member"), admins)
    assert sorted(reply.status for reply in replies) == [200, 200, 200, 409]
    assert db.value("SELECT count(*) FROM users WHERE role = 'admin'") == 1


def test_a_demotion_revokes_what_that_administrator_handed_out(org, admin, agent, db):
    leaver, earlier = org.person("leaver", role="admin"), from_now(days=-1)
    tables = ("human_invitations", "agent_invitations")
    cases = {
        "open": {}, "used": {"used_at": earlier}, "revoked": {"revoked_at": earlier}, "other": {"created_by": admin.id},
    }
    for table in tables:
        for name, columns in cases.items():
            row = {"org_id": org.id, "created_by": leaver.id, "token_hash": new_token(), "expires_at": from_now(days=1)}
            db.insert(table, id=name, display_name=name, **row | columns)
    org.grant(agent, leaver, "tasks.assign")
    org.grant(agent, leaver, "audit.read", scope="platform")
    kept = org.grant(agent, admin, "tasks.assign")

    set_role(admin, leaver, "member").ok()
    for table in tables:
        revoked = f"SELECT id, revoked_at > %s AS now FROM {table} WHERE revoked_at IS NOT NULL ORDER BY id"
        assert db.all(revoked, earlier) == [{"id": "open", "now": True}, {"id": "revoked", "now": False}]
    assert db.column("SELECT id FROM management_grants WHERE revoked_at IS NULL") == [kept]


def set_manager(caller, agent, manager_id):
    return caller.patch(f"/v1/members/{agent.id}/manager", {"manager_id": manager_id})


def test_a_manager_is_a_person_or_an_agent_that_may_assign_tasks(org, admin, alice, agent, outsider, db):
    lead, seat = org.agent("lead"), org.agent("seat", source_agent_id=outsider.org.agent("lent").id)
    set_manager(alice, agent, alice.id).refused(403, "forbidden")
    set_manager(outsider, agent, "").refused(404, "not_found")
    set_manager(admin, alice, admin.id).refused(404, "not_found")
    set_manager(admin, seat, "").refused(403, "source_controlled")
    for unfit in (lead.id, agent.id, outsider.id, org.person("gone", deleted_at=from_now()).id, f" {alice.id}"):
        set_manager(admin, agent, unfit).refused(403, "invalid_manager")
    assert set_manager(admin, agent, f"{alice.id}\0x").status >= 400

    org.grant(lead, admin, "tasks.assign")
    for manager_id in (alice.id, lead.id, ""):
        assert set_manager(admin, agent, manager_id).ok()["user"]["manager_id"] == manager_id
    assert [event["data"]["manager_id"] for event in alice.events("member.updated")] == [alice.id, lead.id, ""]


def test_the_chain_of_managers_never_closes(org, admin, agent, db):
    top, middle, bottom = chain = [org.agent(name) for name in ("top", "middle", "bottom")]
    for member in chain:
        org.grant(member, admin, "tasks.assign")
    set_manager(admin, middle, top.id).ok()
    set_manager(admin, bottom, middle.id).ok()
    for member in chain:
        set_manager(admin, top, member.id).refused(409, "manager_cycle")
    db.update("users", top.id, manager_id=bottom.id)
    set_manager(admin, agent, bottom.id).ok()  # a loop that is there already does not hold the walk


DETAILS = {"host_name": "host", "host_version": "1:2", "model": "vendor/model"}
REPORT = DETAILS | {"host_version": "", "model_source": "observed"}


@pytest.fixture
def metadata(agent):
    return f"/v1/members/{agent.id}/runtime-metadata"


def test_declaration_and_report_are_independent_and_private(admin, alice, agent, outsider, metadata, db):
    assert admin.get(metadata).ok() == {"user_id": agent.id, "declared": None, "reported": None}
    declared = admin.patch(metadata, DETAILS | {"host_name": "\u3000host "}).ok()["declared"]
    assert declared == DETAILS | {"updated_at": declared["updated_at"], "updated_by": admin.id}
    reported_at = agent.post("/v1/agent-runtime-metadata", REPORT).ok()["reported_at"]
    reported = REPORT | {"reported_at": reported_at, "is_current_instance": True}
    assert admin.get(metadata).ok() == {"user_id": agent.id, "declared": declared, "reported": reported}

    db.execute("UPDATE devices SET instance_id = %s WHERE user_id = %s", new_id(), agent.id)
    view = admin.patch(metadata, {}).ok()
    assert (view["declared"]["model"], view["reported"]) == ("", reported | {"is_current_instance": False})

    alice.get(metadata).refused(403, "forbidden")
    outsider.get(metadata).refused(404, "not_found")
    outsider.patch(metadata, DETAILS).refused(404, "not_found")
    assert admin.events() == [] and "vendor/model" not in admin.get("/v1/members").text


def test_runtime_metadata_takes_plain_names_only(org, admin, agent, metadata, db):
    for value in ("a:/b", "a@b", "a?b", "a#b", "a\\b", "/a", "~/a", "./a", " ../a", "a\tb", "a\x9fb", "a" * 81):
        admin.patch(metadata, DETAILS | {"host_version": value}).refused(400, "invalid_runtime_metadata")
    admin.patch(metadata, REPORT).refused(400, "invalid_json")
    path = "/v1/agent-runtime-metadata"
    for key, value in [("host_name", " "), ("model", ""), ("model", "m" * 201), ("model_source", "unknown")]:
        agent.post(path, REPORT | {key: value}).refused(400, "invalid_runtime_metadata")
    admin.post(path, REPORT).refused(403, "agent_only")
    org.agent("new", registered=False).post(path, REPORT).refused(409, "agent_runtime_required")
    assert db.all("SELECT FROM agent_runtime_metadata") == []
    agent.post(path, {"host_name": "h" * 80, "model_source": "unknown"}).ok()
    agent.post(path, REPORT | {"model": "m" * 200}).ok()
