"""Placing calls, and holding the leases of an agent's runtimes."""

from .values import new_id

RUNTIME = "runtime-0123456789"


def dial(caller, callee, conversation=None, **fields):
    conversation = conversation or caller.org.conversation(caller, callee, kind="direct")
    body = {"callee_id": callee.id, "conversation_id": conversation, "client_call_id": new_id()}
    return caller.post("/v1/calls", body | fields)


def act(party, call, action):
    return party.post(f"/v1/calls/{call['id']}/actions", {"action": action})


def connected(caller, callee, **fields):
    return act(callee, dial(caller, callee, **fields).created(), "accept").ok()


def state(party, call):
    return party.get(f"/v1/calls/{call['id']}").ok()["state"]


def voice(agent, ready=True, **fields):
    return agent.post("/v1/agent-audio-session", {"runtime_id": RUNTIME, "ready": ready} | fields)
