"""Receipts, prices, the weekly snapshot, quotas and reset cards."""

from datetime import datetime
from decimal import ROUND_HALF_UP, Decimal

from support import from_now, new_id, parse_time

KINDS = ("input", "cache_read", "cache_write", "output")
LARGEST = 2**53 - 1


def report(agent, total, detail=None, **changes):
    body = {"usage_id": new_id(), "task_id": "task", "total_tokens": total, "occurred_at": from_now().isoformat()}
    return agent.post("/v1/agents/me/token-usage", body | {"pricing_detail": detail} | changes)


def detail(counts, model="m"):
    return {"provider": "p", "model": model} | {f"{kind}_tokens": count for kind, count in zip(KINDS, counts)}


def set_price(admin, rates, model="m", org=None):
    body = {"provider": "p", "model": model} | {f"{kind}_rate": rate for kind, rate in zip(KINDS, rates)}
    return admin.put(f"/v1/management/organizations/{(org or admin.org).id}/model-prices", body)


def snapshot(agent):
    return agent.get("/v1/agents/me/weekly-usage").ok()


def test_costs_follow_the_price_in_force_to_the_micro_unit(admin, agent, outsider, db):
    counts, old, new = (1234567, 89, 0, 4321), ("0.5", "12.345678", "1", "99999.999999"), ("2", "0", "0", "0.000001")
    report(agent, sum(counts), detail(counts)).ok()
    for rates in old, new, ("2.0", *new[1:]):
        set_price(admin, rates).ok()
    report(agent, sum(counts), detail(counts)).ok()
    report(agent, 10, detail([9])).ok()
    report(agent, 5).ok()
    report(agent, 7, occurred_at=from_now(days=-8).isoformat()).ok()

    usage = snapshot(agent)
    exact = sum(count * Decimal(rate) for rates in (old, new) for count, rate in zip(counts, rates))
    assert usage["used_cost_micros"] == exact.quantize(1, ROUND_HALF_UP)
    assert (usage["used_tokens"], usage["unpriced_count"]) == (2 * sum(counts) + 15, 2)
    groups = [(entry["model"], entry["input_tokens"], entry["output_tokens"]) for entry in usage["cost_breakdown"]]
    assert groups == [("m", 2 * counts[0] + 9, None), ("", None, None)]

    for rate in "00.5", ".5", "1.", "1e3", "100000", "1.1234567", "1\n":
        set_price(admin, [rate] * 4).refused(400, "invalid_model_price")
    set_price(outsider, old, org=admin.org).refused(403, "admin_required")
    outsider.get(f"/v1/agents/{agent.id}/weekly-usage").refused(404, "not_found")
    (price,) = admin.get(f"/v1/management/organizations/{admin.org.id}/model-prices").ok()["items"]
    assert price["input_rate"] == "2.000000"
    assert db.value("SELECT count(*) FROM management_audit WHERE action = 'model_price.changed'") == 2


def test_totals_are_rounded_once_and_capped(admin, agent):
    assert snapshot(agent)["cost_breakdown"] == []
    for model in "ab":
        set_price(admin, ["0.25", "9", "0", "0"], model).ok()
        report(agent, 1, detail([1], model)).ok()
    usage = snapshot(agent)
    assert (usage["used_cost_micros"], [entry["cost_micros"] for entry in usage["cost_breakdown"]]) == (1, [0, 0])
    report(agent, LARGEST, detail([0, LARGEST], "a")).ok()
    usage = snapshot(agent)
    assert usage["used_cost_micros"] == usage["used_tokens"] == LARGEST


def test_a_repeated_receipt_may_only_extend_its_detail(agent, alice, db):
    same = {"usage_id": "u", "occurred_at": "2024-05-05T05:05:05.123456789Z"}
    for known in None, {}, detail([1]), detail([1, 2]), detail([1]), None:
        report(agent, 3, known, **same).ok()
    report(agent, 3, detail([2]), **same).refused(409, "usage_conflict")
    report(agent, 4, **same).refused(409, "usage_conflict")
    for total in None, -1, LARGEST + 1:
        report(agent, total).refused(400, "invalid_token_usage")
    report(agent, 1, occurred_at=from_now(minutes=6).isoformat()).refused(400, "invalid_token_usage")
    report(agent, 1, detail([1, 1])).refused(400, "invalid_pricing_detail")
    report(alice, 1).refused(403, "agent_required")
    stored = db.one("SELECT pricing_detail, occurred_at FROM employee_token_usage")
    assert (stored["pricing_detail"], stored["occurred_at"].microsecond) == (detail([1, 2]), 123456)


def test_only_receipts_since_the_budget_began_block(admin, agent, alice, outsider):
    path = f"/v1/management/employees/{agent.id}/weekly-quota"
    admin.put(path, {}).refused(400, "invalid_weekly_quota")
    alice.put(path, {"limit_tokens": 1}).refused(403, "admin_required")
    outsider.put(path, {"limit_tokens": 1}).refused(404, "not_found")
    report(agent, 5).ok()
    admin.put(path, {"limit_cost_micros": LARGEST}).ok()
    report(agent, 5).ok()
    assert admin.put(path, {"limit_tokens": 1}).ok() == {"limit_tokens": 1, "limit_cost_micros": LARGEST}
    assert snapshot(agent)["blocking_unpriced_count"] == 1
    admin.put(path, {"limit_cost_micros": 0}).ok()
    assert snapshot(agent)["blocking_unpriced_count"] == 0


def test_a_card_starts_a_new_cycle_once(admin, agent, alice, bob, outsider, db):
    issue, cards = (f"/v1/{base}/{agent.id}/quota-reset-cards" for base in ("management/employees", "agents"))
    assert alice.get(cards).ok() == {"items": []}
    card = admin.post(issue, {"request_id": "r"}).created()
    assert admin.post(issue, {"request_id": "r"}).created() == card
    custom = {"request_id": "s", "expires_at": "2999-01-01T00:00:00.9999999+08:00"}
    stale = admin.post(issue, custom).created()
    assert admin.post(issue, custom).created() == stale
    admin.post(issue, custom | {"request_id": "r"}).refused(409, "request_conflict")
    admin.post(issue, {"expires_at": from_now(days=-1).isoformat()}).refused(400, "invalid_expiry")
    db.update("employee_quota_reset_cards", stale["id"], issued_at=from_now(days=-2), expires_at=from_now(days=-1))
    assert [item["id"] for item in alice.get(cards).ok()["items"]] == [card["id"]]
    alice.post(f"{cards}/{stale['id']}/use").refused(409, "reset_card_expired")

    report(agent, 5).ok()
    use = f"{cards}/{card['id']}/use"
    agent.post(use).refused(403, "human_required")
    outsider.post(use).refused(404, "not_found")
    used = alice.post(use).ok()
    assert alice.post(use).ok() == used
    bob.post(use).refused(409, "reset_card_used")
    usage = snapshot(agent)
    assert (usage["used_tokens"], usage["week_start"], usage["resets_at"]) == (0, used["used_at"], used["resets_at"])
    assert db.value("SELECT request_id FROM management_audit WHERE action LIKE '%%card_used'") == card["id"]


def test_times_beyond_the_years_of_the_database_read_back(admin, alice, agent):
    # RFC 3339 has a year 0, which the database calls 1 BC, and an offset can carry 9999 into a fifth digit.
    report(agent, 1, occurred_at="0000-03-01T00:00:00Z").ok()
    assert snapshot(agent)["used_tokens"] == 0
    issue = f"/v1/management/employees/{agent.id}/quota-reset-cards"
    latest = {"request_id": "late", "expires_at": "9999-12-31T23:00:00-05:00"}
    card = admin.post(issue, latest).created()
    assert card["expires_at"] == "10000-01-01T04:00:00Z"
    assert admin.post(issue, latest).created() == card
    assert alice.get(f"/v1/agents/{agent.id}/quota-reset-cards").ok()["items"][0]["expires_at"].startswith("10000-")
    for earliest in "0000-12-31T23:59:59Z", "0000-01-01T00:00:00+01:00":
        admin.post(issue, {"expires_at": earliest}).refused(400, "invalid_expiry")


def test_months_and_weeks_turn_at_midnight_in_shanghai(server, admin, agent, db):
    def set_clock(time):
        body = f"SELECT timestamptz '{time}+08:00'"
        db.execute(f"CREATE OR REPLACE FUNCTION statement_timestamp() RETURNS timestamptz LANGUAGE sql AS $${body}$$")

    def local(time):
        return datetime.fromisoformat(f"{time}+08:00")

    # Named last, the built-in function yields to ours. Every time that the server reads follows it, so the login must
    # outlast the years that it moves on.
    db.execute(f"ALTER DATABASE {db.name} SET search_path = public, pg_catalog")
    db.execute("UPDATE sessions SET expires_at = 'infinity'")
    set_clock("2031-01-01T00:00")
    server.restart()
    for now, expiry, monday in [
        ("2031-01-31T02:00", "2031-02-28T02:00", "2031-01-27T00:00"),
        ("2032-01-31T10:00", "2032-02-29T10:00", "2032-01-26T00:00"),
        ("2031-11-30T23:59:59", "2031-12-30T23:59:59", "2031-11-24T00:00"),
        ("2031-12-01T00:00", "2032-01-01T00:00", "2031-12-01T00:00"),
    ]:
        set_clock(now)
        card = admin.post(f"/v1/management/employees/{agent.id}/quota-reset-cards", {}).created()
        assert parse_time(card["expires_at"]) == local(expiry)
        assert parse_time(snapshot(agent)["week_start"]) == local(monday)
