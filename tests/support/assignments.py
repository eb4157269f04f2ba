"""Taking an agent through the stages of an assignment. Its manager must be set already."""

from .seed import Member
from .values import new_id

PATH = "/v1/agent-assignments"
ENROLLMENT = {"enrollment_id": "e" * 43, "device_id": "away", "machine_name": "<R&D>\u2028", "instance_id": "one"}


def assign(creator, agent, target, path=PATH, **fields):
    body = {"source_agent_id": agent.id, "target_org_slug": target.slug, "request_id": new_id()}
    return creator.post(path, body | fields)


def ask(agent, assignment_id):
    return agent.post(f"{PATH}/{assignment_id}/request-approval", {})


def decide(manager, assignment_id, decision="approve"):
    return manager.post(f"{PATH}/{assignment_id}/decision", {"decision": decision})


def join(agent, assignment_id, **changes):
    return agent.post(f"{PATH}/{assignment_id}/join", ENROLLMENT | changes)


def approved(manager, agent, target):
    """The id of a new assignment that is ready to be joined."""
    assignment_id = assign(manager, agent, target).created()["assignment"]["id"]
    ask(agent, assignment_id).ok()
    decide(manager, assignment_id).ok()
    return assignment_id


def seat_of(target, joined):
    """The seat that the answer to a join describes, as a client."""
    return Member(target, joined["user"], joined["agent_token"], joined["device_id"], instance_id=joined["instance_id"])
