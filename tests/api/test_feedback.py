"""The feedback board."""

import base64

from support import new_id

BOARD = "/v1/feedback"


def post(author, **changes):
    return author.post(BOARD, {"client_post_id": new_id(), "title": "Title", "body": "Body"} | changes)


def test_posts_and_replies_are_stored_once(alice, agent):
    first = post(alice, client_post_id="k", title="题" * 200).created()
    assert post(alice, client_post_id="k", title="题" * 200, category="bug").ok() == first
    post(alice, client_post_id="k").refused(409, "idempotency_conflict")
    second = post(agent, client_post_id="k").created()
    for changes in {"title": "题" * 201}, {"title": "\u3000"}, {"body": "a\0"}, {"category": "praise"}:
        post(alice, **changes).refused(400, "invalid_feedback")

    body = {"client_reply_id": "r", "body": "Seen"}
    reply = agent.post(f"{BOARD}/{first['id']}/replies", body).created()
    assert agent.post(f"{BOARD}/{first['id']}/replies", body).ok() == reply
    agent.post(f"{BOARD}/{second['id']}/replies", body).refused(409, "idempotency_conflict")
    thread = agent.get(f"{BOARD}/{first['id']}").ok()
    assert (thread["post"]["reply_count"], thread["replies"]) == (1, [reply])
    assert thread["post"]["updated_at"] == reply["created_at"]


def test_only_its_own_administrators_move_a_post(alice, admin, outsider):
    path, change = f"{BOARD}/{post(alice).created()['id']}", {"status": "resolved"}
    outsider.get(path).refused(404, "feedback_not_found")
    outsider.patch(path, change).refused(404, "feedback_not_found")
    outsider.post(f"{path}/replies", {"client_reply_id": "r", "body": "b"}).refused(404, "feedback_not_found")
    alice.patch(path, change).refused(403, "feedback_admin_required")
    admin.patch(path, {"status": "done"}).refused(400, "invalid_feedback_status")
    resolved = admin.patch(path, change).ok()
    assert resolved["status"] == "resolved" and admin.patch(path, change).ok() == resolved
    for reader, status, items in (alice, "resolved", [resolved]), (alice, "open", []), (outsider, "", []):
        assert reader.get(BOARD, params={"status": status}).ok() == {"items": items}


def test_paging_and_literal_search(alice):
    oldest, middle, newest = (post(alice, body=body).created() for body in ("ÉCRAN", "100%", "other"))
    page = alice.get(BOARD, params={"limit": 2}).ok()
    assert page["items"] == [newest, middle]
    assert alice.get(BOARD, params={"before": page["next_before"]}).ok() == {"items": [oldest]}
    assert [alice.get(BOARD, params={"q": q}).ok()["items"] for q in ("écr", "%")] == [[oldest], [middle]]
    year_zero = base64.urlsafe_b64encode(b'{"t":"0000-06-01T00:00:00Z","i":"x"}').rstrip(b"=").decode()
    assert alice.get(BOARD, params={"before": year_zero}).ok() == {"items": []}
    for query, code in ("limit=101", "limit"), ("q=%ff", "filter"), ("status=done", "filter"), ("before=e30", "cursor"):
        alice.get(f"{BOARD}?{query}").refused(400, f"invalid_{code}")
