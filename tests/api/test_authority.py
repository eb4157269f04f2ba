"""Who may manage an organisation, seen through the creation of an agent and its label in the audit trail."""

import pytest

from support import from_now, new_id

OPERATOR_ID = "0" * 32
CREATE = "employees.create"

pytestmark = pytest.mark.settings(PLATFORM_ADMIN_ACCOUNT_IDS=f"unknown,, {OPERATOR_ID} ")


def create_agent(caller, org_id):
    body = {"username": new_id(), "display_name": "Robot", "kind": "agent"}
    path = f"/v1/management/organizations/{org_id}/members"
    return caller.post(path, body | {"request_id": new_id(), "enrollment_id": "e" * 43})


@pytest.fixture
def authority(db):
    """authority(caller, org) is the label under which the caller creates an agent there, or None if it may not."""

    def label(caller, org):
        reply = create_agent(caller, org.id)
        if reply.status != 201:
            reply.refused(403, "management_forbidden")
            return None
        created = reply.json()["user"]["id"]
        return db.value("SELECT details->>'authorization_id' FROM management_audit WHERE target_id = %s", created)

    return label


@pytest.fixture
def operator(other_org):
    return other_org.person("operator", id=OPERATOR_ID, role="admin")


def test_an_administrator_manages_only_their_own_organisation(authority, org, other_org, admin, alice):
    assert authority(admin, org) == f"organization_admin:{admin.id}"
    assert authority(admin, other_org) is None
    assert authority(alice, org) is None
    assert authority(org.agent("boss", role="admin"), org) is None


def test_a_platform_administrator_manages_everywhere_from_any_administrator_seat(
    authority, db, org, other_org, operator
):
    seat = org.seat(operator, role="admin")
    assert authority(operator, org) == authority(seat, other_org) == f"platform_admin:{OPERATOR_ID}"
    create_agent(operator, "no-such-organisation").refused(500, "internal_error")

    seat.post("/v1/members", {"username": "plain", "display_name": "Plain", "kind": "agent"}).created()
    newest = "SELECT details->>'authorization_id' FROM management_audit ORDER BY id DESC LIMIT 1"
    assert db.value(newest) == f"platform_admin:{OPERATOR_ID}"

    db.update("users", seat.id, role="member")
    assert authority(seat, org) is None


def test_grants_that_do_not_count(authority, db, org, other_org, admin, alice, agent, outsider, operator):
    db.update("users", agent.id, tier="management")
    db.insert("management_hosts", id="rack", node_id=agent.id, created_by=operator.id, reason="seeded")
    org.grant(agent, admin, "employees.read", "tasks.assign")
    org.grant(agent, admin, CREATE, expires_at=from_now(seconds=-1))
    org.grant(agent, admin, CREATE, revoked_at=from_now())
    org.grant(org.agent("someone else"), admin, CREATE)
    other_org.grant(agent, outsider, CREATE)
    for issuer in [
        alice,
        outsider,
        org.agent("boss", role="admin"),
        org.person("gone", role="admin", deleted_at=from_now()),
    ]:
        org.grant(agent, issuer, CREATE)
    org.grant(agent, admin, CREATE, scope="platform")
    org.grant(agent, operator, CREATE, scope="host", host_id="rack")

    assert authority(agent, org) is None


def test_the_oldest_grant_counts_while_its_issuer_is_an_administrator(authority, db, org, admin, agent):
    deputy = org.person("deputy", role="admin")
    newer = org.grant(agent, admin, CREATE)
    older = org.grant(agent, deputy, CREATE, created_at=from_now(hours=-1))
    assert authority(agent, org) == older
    db.update("users", deputy.id, role="member")
    assert authority(agent, org) == newer


def test_a_platform_grant_is_limited_by_tier(authority, db, org, other_org, agent, operator):
    grant = org.grant(agent, org.seat(operator, role="admin"), CREATE, scope="platform")
    for tier, label in [("business", None), ("operations", None), ("management", grant)]:
        db.update("users", agent.id, tier=tier)
        assert authority(agent, other_org) == label, tier


def test_the_actor_and_the_issuer_learn_of_the_audit_record(db, other_org, admin, agent, outsider, operator):
    other_org.grant(agent, outsider, CREATE)
    created = create_agent(agent, other_org.id).created()["user"]["id"]

    audit_id = db.value("SELECT id FROM management_audit WHERE target_id = %s", created)
    for member in [agent, outsider]:
        [event] = member.events()
        assert (event["type"], event["data"]) == (
            "management.audit.updated",
            {"audit_id": audit_id, "org_id": other_org.id},
        )
    assert admin.events() == operator.events() == []


def test_a_management_conversation_lasts_as_long_as_its_authority(
    db, org, other_org, admin, alice, bob, agent, outsider
):
    employee = other_org.agent("employee")

    def pair_with(manager):
        pair = {"kind": "direct", "management_manager_id": manager.id, "management_employee_id": employee.id}
        return org.conversation(manager, employee, bob, **pair)

    def readers(conversation, *members):
        def reads(member):
            event_id = member.seed_event(conversation_id=conversation)
            return event_id in [event["id"] for event in member.new_events()]

        return [member for member in members if reads(member)]

    by_grant = pair_with(agent)
    assert readers(by_grant, agent, employee) == []
    other_org.grant(agent, outsider, "tasks.assign")
    assert readers(by_grant, agent, employee, bob) == [agent, employee]

    by_contact = pair_with(alice)
    approved = {
        "state": "active",
        "expires_at": from_now(days=1),
        "approved_by": outsider.id,
        "agent_org_id": other_org.id,
    }
    contact = db.insert("credential_contacts", id=new_id(), owner_id=alice.id, agent_id=employee.id, **approved)["id"]
    assert readers(by_contact, alice, employee) == [alice, employee]
    for lapse in [
        {"state": "revoked"},
        {"expires_at": from_now(seconds=-1)},
        {"approved_by": admin.id},
        {"approved_by": other_org.person("clerk").id},
        {"agent_org_id": org.id},
    ]:
        db.update("credential_contacts", contact, **approved | lapse)
        assert readers(by_contact, alice, employee) == [], lapse
