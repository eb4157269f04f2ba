"""Agents' instance leases, the operator's pause, and presence."""

import pytest

from support import concurrently, from_now, parse_time


def register(agent, device_id, instance_id, **more):
    body = {"device_id": device_id, "instance_id": instance_id, "machine_name": "Machine"}
    return agent.post("/v1/agent-sessions", body | more)


def lease(db, table, agent, **columns):
    row = {
        "user_id": agent.id,
        "org_id": agent.org.id,
        "device_id": agent.device_id,
        "instance_id": agent.instance_id,
        "runtime_id": "runtime-0123456789",
        "ready": True,
        "expires_at": from_now(minutes=5),
    }
    return db.insert(table, **row | columns)


def test_instance_headers_are_needed_from_the_first_registration_on(db, org):
    agent = org.agent("robot", registered=False)
    agent.post("/v1/presence").ok()
    assert db.column("SELECT device_id FROM devices") == ["agent-default"]
    agent.as_instance("d" * 151, None).get("/v1/me").refused(401, "unauthorized")

    answer = register(agent, "laptop", "one").ok()

    assert (answer["device_id"], answer["user"]["tool_connected"], answer["user"]["online"]) == ("laptop", True, False)
    assert agent.as_instance("laptop", "one").get("/v1/me").ok()["user"]["tier"] == "business"
    for device_id, instance_id in [(None, None), ("laptop", None), ("laptop", "two"), ("agent-default", "one")]:
        agent.as_instance(device_id, instance_id).get("/v1/nowhere").refused(401, "unauthorized")


def test_instance_headers_that_no_device_can_hold(db, org, agent):
    """Bytes that are not UTF-8 name no device, so such a caller holds no lease; registration reads only its body. An
    instance id of such bytes names no instance, which only an agent that never registered may do without."""
    robot = org.agent("robot", registered=False)
    robot.with_headers({"X-Instance-ID": b"\xc0\xaf"}).post("/v1/presence").ok()
    agent.as_instance("host", b"\xff").get("/v1/me").refused(401, "unauthorized")
    db.execute("DELETE FROM devices")

    hostile = robot.with_headers({"X-Device-ID": b"\xffhost", "X-Instance-ID": b"\xc0\xaf"})
    hostile.post("/v1/presence").refused(401, "unauthorized")
    assert register(hostile, "laptop", "one").ok()["device_id"] == "laptop"
    assert db.column("SELECT device_id FROM devices") == ["laptop"]
    register(hostile, "laptop", "one").ok()


def test_registration_input(alice, agent):
    alice.post("/v1/agent-sessions", content="{").refused(403, "agent_only", "仅供 Agent 使用")
    for reply in [
        register(agent, " ", "one"),
        register(agent, "host", "i" * 151),
        register(agent, "host", "one", machine_name="a\0b"),
    ]:
        reply.refused(400, "invalid_input", "设备信息不完整")


def test_a_live_instance_keeps_its_lease(db, agent):
    db.execute("UPDATE devices SET last_seen = %s", from_now(seconds=-60))
    register(agent, "host", "rival").refused(409, "agent_already_online", "该员工已有活动实例")
    register(agent, "elsewhere", agent.instance_id).refused(409, "agent_already_online")
    register(agent, "host", agent.instance_id, machine_name="Renamed").ok()
    assert db.column("SELECT machine_name FROM devices") == ["Renamed"]


@pytest.mark.parametrize("departure", ["silence", "logout"])
def test_a_new_instance_takes_over_after(db, agent, departure):
    if departure == "logout":
        agent.post("/v1/auth/logout").ok()
    else:
        db.execute("UPDATE devices SET last_seen = %s", from_now(seconds=-91))
    agent.get("/v1/me").ok()

    successor = agent.as_instance("elsewhere", "next")
    register(successor, "elsewhere", "next").ok()

    successor.post("/v1/presence").ok()
    agent.post("/v1/presence").refused(401, "unauthorized")


def test_a_logout_that_fails_keeps_the_lease_and_says_so(db, agent):
    successor = agent.as_instance("elsewhere", "next")
    with db.failing("devices", "UPDATE") as failures:
        agent.post("/v1/auth/logout").refused(500, "internal_error")
    assert failures() == 1
    register(successor, "elsewhere", "next").refused(409, "agent_already_online")

    agent.post("/v1/auth/logout").ok()
    register(successor, "elsewhere", "next").ok()


def test_racing_registrations_on_two_processes_have_one_winner(launch, server, db, org):
    agent, servers = org.agent("robot", registered=False), [server, launch()]
    statuses = concurrently(lambda n: register(agent.on(servers[n % 2]), f"host{n}", f"run{n}").status, range(12))
    assert sorted(statuses) == [200] + [409] * 11
    assert db.column("SELECT instance_id FROM devices") == [f"run{statuses.index(200)}"]


def test_registration_declares_audio_unless_a_voice_runtime_does(db, agent):
    def audio(**more):
        return register(agent, "host", agent.instance_id, **more).ok()["user"]["realtime_audio"]

    assert audio(capabilities={"realtime_audio": True})
    assert audio() and audio(capabilities=None)
    assert not audio(capabilities={})
    lease(db, "agent_audio_sessions", agent, ready=False)
    assert not audio(capabilities={"realtime_audio": True})


def test_a_paused_agent_and_its_seats_are_told_to_stop(server, db, org, other_org, alice):
    paused = org.agent("paused")
    seat = other_org.agent("seat", source_agent_id=paused.id, home_org_id=org.id)
    lease(db, "agent_reply_sessions", paused)
    server.restart(AGENT_RUNTIME_PAUSED_IDS=f"{alice.id},, {paused.id} ")

    for reply in [paused.as_instance("wrong", "pair").get("/v1/me"), register(paused, "a", "b"), seat.get("/v1/me")]:
        assert reply.refused(423, "agent_runtime_paused") == {
            "code": "agent_runtime_paused",
            "message": "管理员已暂停该员工运行。请停止自动升级和重试，保留工作档案并联系管理员恢复。",
            "retryable": False,
            "action": "stop_automatic_work_and_contact_administrator",
        }
    logged = [(record["user_id"], record["method"]) for record in server.logs("agent_runtime_paused request rejected")]
    assert logged == [(paused.id, "GET"), (paused.id, "POST"), (seat.id, "GET")]

    person, shown = alice.get("/v1/members").ok()["items"]
    assert "runtime_paused" not in person
    assert shown["runtime_paused"] and not (shown["online"] or shown["tool_connected"] or shown["auto_reply_ready"])


def test_presence_flags(db, org, alice):
    org.person("recent", last_seen=from_now(seconds=-60))
    org.person("silent", last_seen=from_now(seconds=-90))
    org.agent("connected")
    ready = lease(db, "agent_reply_sessions", org.agent("ready"))
    lease(db, "agent_reply_sessions", org.agent("unready"), ready=False)
    lease(db, "agent_reply_sessions", org.agent("lapsed"), expires_at=from_now(seconds=-1))
    lease(db, "agent_reply_sessions", org.agent("replaced"), instance_id="predecessor")
    lease(db, "agent_reply_sessions", org.agent("gone", last_seen=from_now(seconds=-90)))

    members = {user["username"]: user for user in alice.get("/v1/members").ok()["items"]}

    def having(flag):
        return {name for name, user in members.items() if user[flag]}

    assert having("tool_connected") == {"recent", "connected", "ready", "unready", "lapsed", "replaced"}
    assert having("auto_reply_ready") == {"ready"}
    assert having("online") == {"recent", "ready"}
    assert parse_time(members["ready"]["auto_reply_expires_at"]) == ready["expires_at"]


def test_a_persons_presence_goes_to_the_sessions_device(db, alice):
    db.execute("UPDATE devices SET last_seen = '2000-01-01'")
    assert alice.post("/v1/presence", headers={"X-Device-ID": "ignored"}).ok() == {"ok": True}
    assert db.column("SELECT device_id FROM devices WHERE last_seen > %s", from_now(minutes=-1)) == ["desk"]
    assert alice.get("/v1/me").ok()["user"]["online"]
