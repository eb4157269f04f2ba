"""Mail rules, jobs and runs, with a credential host that claims the work."""

from datetime import datetime, timedelta, timezone

import pytest

from support import CredentialHost, concurrently, eventually, from_now, new_id, parse_time

TEMPLATE = {"to": ["boss@example.com"], "subject": "日报", "body": "All well.\r\n"}
ITEM = {"uid": 4294967295, "uid_validity": 1, "date": "1 Jan", "matched_search": True, "attachment_count": 0}


class Mailbox:
    """An owner's active connection, with the host that holds it."""

    def __init__(self, host, owner):
        self.host, self.owner = host, owner
        self.connection = host.open_session(owner).active_connection()
        self.expiry = from_now(days=1).isoformat()

    def _create(self, path, body):
        return self.owner.post(path, {"id": new_id(), "connection_id": self.connection["id"], "expires_at": self.expiry} | body)

    def rule(self, **changes):
        return self._create("/v1/mail-rules", {"template": TEMPLATE, "daily_limit": 2} | changes)

    def search(self, **changes):
        body = {"action": "mail.search", "query": {"subject": "发票", "limit": 5}, "lookback_days": 7}
        return self._create("/v1/mail-jobs", body | {"interval_seconds": 60} | changes)

    def send(self, rule, **changes):
        return self._create("/v1/mail-jobs", {"action": "mail.send", "rule_id": rule["id"], "interval_seconds": 60} | changes)

    def job(self, job):
        [current] = [item for item in self.owner.get("/v1/mail-jobs").ok()["items"] if item["id"] == job["id"]]
        return current

    def act(self, job, action):
        return self.owner.post(f"/v1/mail-jobs/{job['id']}/{action}", {"expected_revision": self.job(job)["revision"]})

    def claim(self):
        return self.host.post("/v1/mail-jobs/claim", {}).ok()

    def complete(self, work, state="succeeded", result_code="ok", **more):
        return self.host.post(f"/v1/mail-runs/{work['run']['id']}/complete", {"state": state, "result_code": result_code} | more)


@pytest.fixture
def mailbox(admin, alice, agent):
    return Mailbox(CredentialHost(agent).pair(admin), alice)


def test_a_search_runs_once_an_interval(mailbox, alice, bob, agent):
    job = mailbox.search().ok()
    assert list(job)[:2] == ["lookback_days", "org_id"] and job["query"]["since"] == ""

    claims = concurrently(lambda _: mailbox.claim(), range(6))
    [work] = [claim for claim in claims if claim["execute"]]
    assert "rule" not in work and work["job"]["last_run_id"] == work["run"]["id"]
    assert parse_time(work["job"]["next_run_at"]) - parse_time(work["run"]["started_at"]) == timedelta(seconds=60)
    assert mailbox.claim()["run"] == {
        "id": "", "job_id": "", "owner_id": "", "host_id": "", "started_at": "0001-01-01T00:00:00Z", "state": "",
    }

    for change in ({"items": [ITEM | {"uid": 2**32}]}, {"id": work["run"]["id"]}):
        mailbox.complete(work, **change).refused(400, "invalid_authorization")
    for change in ({"result_code": "smtp_accepted"}, {"items": [ITEM] * 21}, {"items": [ITEM | {"uid": 0}]}):
        mailbox.complete(work, **change).refused(400, "invalid_result")
    run = mailbox.complete(work, items=[ITEM]).ok()
    assert run == work["run"] | {"completed_at": run["completed_at"], "state": "succeeded", "result_code": "ok", "items": [ITEM]}
    assert list(run) == ["id", "job_id", "owner_id", "host_id", "started_at", "completed_at", "state", "result_code", "items"]
    assert mailbox.complete(work).ok() == run
    mailbox.complete(work, "failed", "unavailable").refused(409, "run_terminal")

    assert alice.get("/v1/mail-runs").ok()["items"] == [run]
    assert bob.get("/v1/mail-runs").ok()["items"] == []
    agent.get("/v1/mail-runs").refused(403, "owner_required")
    agent.post("/v1/mail-jobs/claim", {}).refused(403, "untrusted_host")
    states = [event["data"]["state"] for event in alice.events("authorization.updated")]
    assert states[-3:] == ["mail_job_created", "mail_run_claimed", "mail_run_succeeded"]


def test_creation_and_its_replays(mailbox, bob):
    rule, job = mailbox.rule().ok(), mailbox.search().ok()
    same_instant = datetime.fromisoformat(mailbox.expiry).astimezone(timezone(timedelta(hours=8))).isoformat()
    assert mailbox.rule(id=rule["id"]).ok() == rule
    assert mailbox.search(id=job["id"], expires_at=same_instant).ok() == job

    for reply, status, code in [
        (mailbox.rule(id=rule["id"], expires_at=same_instant), 409, "rule_conflict"),
        (mailbox.rule(daily_limit=101), 400, "invalid_mail_rule"),
        (mailbox.rule(expires_at=from_now(days=91).isoformat()), 400, "invalid_mail_rule"),
        (mailbox.search(id=job["id"], interval_seconds=61), 409, "job_conflict"),
        (mailbox.search(interval_seconds=59), 400, "invalid_mail_job"),
        (mailbox.search(lookback_days=31), 400, "invalid_mail_query"),
        (mailbox.search(lookback_days=0), 400, "invalid_mail_query"),
        (mailbox.search(query={"from": "a", "limit": 1, "since": "2026-01-01"}), 400, "invalid_mail_query"),
        (mailbox.send(rule, query={"limit": 1}), 403, "mail_rule_required"),
        (mailbox.send(rule, expires_at=from_now(days=2).isoformat()), 403, "mail_rule_required"),
        (mailbox.send({"id": new_id()}), 404, "authorization_not_found"),
        (bob.post(f"/v1/mail-jobs/{job['id']}/cancel", {}), 403, "owner_required"),
        (bob.post(f"/v1/mail-rules/{rule['id']}/revoke", {}), 403, "owner_required"),
        (mailbox.owner.post(f"/v1/mail-jobs/{job['id']}/pause", {"expected_revision": 2}), 409, "revision_conflict"),
        (mailbox.act(job, "stop"), 404, "not_found"),
    ]:
        reply.refused(status, code)
    mailbox.owner = bob
    mailbox.search().refused(403, "connection_forbidden")


def test_an_owner_holds_at_most_a_hundred_jobs(mailbox):
    first, *_ = (mailbox.search().ok() for _ in range(100))
    mailbox.search().refused(429, "too_many_jobs")
    assert mailbox.search(id=first["id"]).ok() == first
    mailbox.act(first, "cancel").ok()
    mailbox.search().ok()


def test_a_rule_holds_all_its_jobs_to_its_daily_limit(mailbox, alice):
    rule = mailbox.rule().ok()
    *_, postponed = (mailbox.send(rule).ok() for _ in range(3))
    for _ in range(2):
        work = mailbox.claim()
        assert work["rule"] == rule
        mailbox.complete(work, result_code="smtp_accepted").ok()

    assert not mailbox.claim()["execute"]
    assert mailbox.job(postponed) == postponed | {"next_run_at": f"{from_now(days=1):%Y-%m-%d}T00:00:00Z"}

    assert alice.post(f"/v1/mail-rules/{rule['id']}/revoke", {"expected_revision": 1}).ok()["revision"] == 2
    mailbox.claim()
    assert mailbox.job(postponed)["reason"] == "rule_changed"
    mailbox.act(postponed, "resume").refused(409, "mail_rule_required")


def test_unfit_jobs_are_paused_although_not_due(server, mailbox, db):
    expired, stale, disabled = mailbox.search().ok(), mailbox.search().ok(), mailbox.send(mailbox.rule().ok()).ok()
    db.amend("mail_jobs", expired["id"], expires_at=from_now(seconds=-1), next_run_at=from_now(days=1))
    db.amend("mail_jobs", stale["id"], credential_version=99)
    server.restart(AUTHORIZATION_DISABLED_ACTIONS="mail.send")

    assert not mailbox.claim()["execute"]
    for job, reason, status, code in [
        (expired, "expired", 409, "job_expired"),
        (stale, "authorization_changed", 409, "mail_binding_changed"),
        (disabled, "action_disabled", 403, "action_disabled"),
    ]:
        assert (mailbox.job(job)["state"], mailbox.job(job)["reason"]) == ("paused", reason)
        mailbox.act(job, "resume").refused(status, code)


def test_a_run_that_fails_or_is_never_reported_pauses_its_job(mailbox, org, other_org, admin, outsider, db):
    job = mailbox.search().ok()
    mailbox.complete(mailbox.claim(), "failed", "reauth_required").ok()
    assert mailbox.job(job)["reason"] == "reauth_required"
    assert "reason" not in mailbox.act(job, "resume").ok()

    db.amend("mail_jobs", job["id"], next_run_at=from_now(seconds=-1))
    work = mailbox.claim()
    mailbox.act(job, "pause").ok()
    mailbox.act(job, "resume").refused(409, "run_pending")
    # Correctly signed by the hosts of another agent and of another organisation, whose key and configuration versions
    # are those of the job: only the run's host tells them apart.
    strangers = CredentialHost(org.agent("colleague")), CredentialHost(other_org.agent("rival"))
    for stranger, pairer in zip(strangers, (admin, outsider)):
        stranger.config_version = mailbox.host.config_version
        stranger.pair(pairer)
        assert stranger.key_version == mailbox.host.key_version
        assert not stranger.post("/v1/mail-jobs/claim", {}).ok()["execute"]
        outcome = {"state": "unknown", "result_code": "unknown"}
        stranger.post(f"/v1/mail-runs/{work['run']['id']}/complete", outcome).refused(403, "untrusted_host")
    mailbox.host.pair(admin)
    mailbox.complete(work).refused(403, "untrusted_host")

    db.amend("mail_runs", work["run"]["id"], started_at=from_now(seconds=-121))
    eventually(lambda: db.document("mail_runs", work["run"]["id"])["state"] == "unknown")
    assert (mailbox.job(job)["reason"], mailbox.job(job)["revision"]) == ("unknown", 5)
    mailbox.act(job, "cancel").ok()
    mailbox.act(job, "resume").refused(409, "revision_conflict")
