"""The tasks that agents report."""

import pytest
from support import concurrently, new_id, sha256
from support.chat import seed_file


@pytest.fixture
def group(org, alice, agent):
    return org.conversation(alice, agent)


def create(agent, conversation, **fields):
    task = {"client_task_id": new_id(), "conversation_id": conversation, "title": "Work"}
    return agent.post("/v1/tasks", task | fields)


def update(agent, task, **fields):
    return agent.patch(f"/v1/tasks/{task['id']}", {"expected_version": task["version"], "status": "running"} | fields)


def test_creation_is_idempotent_by_value(db, org, alice, agent, group):
    fields = {"client_task_id": "key", "title": " <报告> ", "progress": 50.0}
    task = create(agent, group, **fields).created()
    assert (task["title"], task["status"], task["version"], task["result_file_ids"]) == (" <报告> ", "pending", 1, [])
    assert db.value("SELECT request_hash FROM tasks") == sha256(
        f'{{"client_task_id":"key","conversation_id":"{group}","title":" \\u003c报告\\u003e ","status":"pending",'
        '"summary":"","step":"","progress":50,"result_file_ids":[]}'
    )

    updated = update(agent, task).ok()
    respelled = fields | {"status": "pending", "progress": 50, "result_file_ids": None}
    assert create(agent, group, **respelled).ok() == updated
    create(agent, group, **fields | {"step": "other"}).refused(409, "idempotency_conflict")
    create(agent, org.conversation(alice, agent), **fields).refused(409, "idempotency_conflict")
    assert [event["data"] for event in alice.events("task.updated")] == [task, updated]


def test_creation_is_refused(db, org, alice, bob, agent, group):
    create(alice, group, title="").refused(403, "agent_only")
    create(agent, "").refused(400, "conversation_required")
    create(agent, org.conversation(alice, bob)).refused(403, "forbidden")
    limits = {"client_task_id": "x" * 128, "title": "x" * 500, "summary": "x" * 16000, "step": "x" * 2000}
    too_long = [{name: text + "x"} for name, text in limits.items()]
    out_of_range = [{"progress": -0.5}, {"progress": 100.5}]
    for fields in [*too_long, *out_of_range, {"client_task_id": ""}, {"title": "\u3000"}, {"status": "done"}]:
        create(agent, group, **fields).refused(400, "invalid_task")
    create(agent, group, summary="a\0").refused(400, "invalid_text")
    assert db.all("SELECT id FROM tasks") == []
    create(agent, group, progress=100, **limits).created()


def test_updates_tell_absent_null_and_empty_apart(agent, group):
    file = seed_file(agent)
    state = {"summary": "Sum", "step": "One", "progress": 0, "result_file_ids": [file, file]}
    task = create(agent, group, **state).created()
    for fields, expected in [
        ({"summary": None, "result_file_ids": None}, state),
        ({"summary": "", "progress": 12.5}, state | {"summary": "", "progress": 12.5}),
        ({"progress": None, "result_file_ids": []}, {"summary": "", "step": "One", "result_file_ids": []}),
    ]:
        task = update(agent, task, **fields).ok()
        assert {name: task[name] for name in state if name in task} == expected
    assert task["version"] == 4


def test_only_the_owner_updates_and_only_the_version_it_has_seen(db, org, other_org, alice, agent, group):
    task = create(agent, group).created()
    update(alice, task).refused(403, "agent_only")
    update(org.agent("colleague"), task).refused(403, "forbidden", "仅负责此任务的数字员工可更新状态")
    update(other_org.agent("foreign"), task).refused(404, "not_found")
    for fields in ({"expected_version": 0}, {"status": ""}, {"step": "x" * 2001}):
        update(agent, task, **fields).refused(400, "invalid_task")
    for progress in ("50", 100.5, []):
        update(agent, task, progress=progress).refused(400, "invalid_progress")
    update(agent, task, expected_version=2**32 + 1).refused(409, "version_conflict")
    assert sorted(concurrently(lambda _: update(agent, task).status, range(4))) == [200, 409, 409, 409]

    db.execute("DELETE FROM conversation_members WHERE user_id = %s", agent.id)
    update(agent, task, expected_version=2).refused(403, "forbidden", "无权访问此会话")


def test_result_files_are_checked_at_every_change(db, org, alice, bob, agent, group):
    for files, refusal in [
        ([new_id()] * 101, (400, "too_many_files")),
        ([seed_file(alice)], (404, "not_found")),
        ([seed_file(alice, org.conversation(alice, bob))], (403, "forbidden")),
        ([seed_file(agent, org.conversation(alice, agent))], (400, "file_scope")),
        ([seed_file(agent, group, (), is_folder=True)], (400, "file_scope")),
    ]:
        create(agent, group, result_file_ids=files).refused(*refusal)

    file = seed_file(alice, group)
    task = create(agent, group, result_file_ids=[file]).created()
    db.execute("DELETE FROM files WHERE id = %s", file)
    update(agent, task).refused(404, "not_found")
    update(agent, task, result_file_ids=[]).ok()


def test_members_list_the_tasks_of_their_conversations(org, admin, alice, bob, agent, outsider, group):
    colleague = org.agent("colleague")
    second = org.conversation(alice, bob, colleague)
    older, newer = create(agent, group).created(), create(colleague, second).created()

    def tasks(member, **filters):
        return member.get("/v1/tasks", params=filters).ok()["items"]

    assert tasks(alice, conversation_id="") == [newer, older]
    assert tasks(alice, conversation_id=group) == tasks(alice, agent_id=agent.id) == [older]
    assert tasks(bob) == [newer]
    assert tasks(admin) == tasks(outsider) == []
    bob.get("/v1/tasks", params={"conversation_id": group}).refused(403, "forbidden")
