"""The feedback forum and the pages without a login."""

from support.pages import MARKUP


def test_a_post_is_written_answered_and_resolved(page, alice, admin, agent, db):
    page.visit("/feedback/")
    page.log_in(alice)
    page.click("#new-post")
    page.click("#post-submit")
    page.find("#notice.error", "请填写标题和内容")
    page.fill("post-category", "suggestion")
    page.fill("post-title", MARKUP)
    page.fill("post-body", f"第一行\n{MARKUP}")
    page.lose_next_answer("/v1/feedback")
    page.click("#post-submit")
    page.find("#notice.error", "网络连接失败")
    page.click("#post-submit")
    page.find("#posts .post", MARKUP)
    page.find("#detail-title", MARKUP)
    assert page.texts("#detail-body") == [f"第一行\n{MARKUP}"]
    assert page.texts("#detail-badges .badge, #status-controls") == ["改进建议", "待处理"]
    (post_id,) = [post["id"] for post in alice.get("/v1/feedback").ok()["items"]]
    assert page.driver.current_url.endswith(f"/feedback/?post={post_id}")
    page.click("#logout")

    agent.post(f"/v1/feedback/{post_id}/replies", {"client_reply_id": "r", "body": MARKUP}).created()
    page.visit(f"/feedback/?post={post_id}")
    page.log_in(admin)
    page.fill("reply-body", "已安排")
    page.click("#reply-submit")
    page.find("#replies", "已安排")
    assert page.texts(".reply .badge, .reply .text") == ["数字员工", MARKUP, "已安排"]
    page.click("#status-controls [data-status=resolved]")
    page.find("#posts .post", "已解决")
    assert page.texts("#status-controls button") == ["标为处理中", "关闭帖子", "重新打开"]

    page.driver.refresh()
    page.find("#detail-badges", "已解决")
    page.fill("status-filter", "open")
    page.find("#list-empty", "没有符合条件的帖子。")

    db.execute("DELETE FROM sessions")
    page.click("#refresh")
    page.find("#notice.error", "登录已失效，请重新登录。")
    assert page.texts("#login-title, #forum") == ["登录后参与讨论"]
    assert "已安排" not in page.driver.page_source


def test_the_public_pages_fit_a_phone(page):
    page.resize(390)
    for path in "/", "/agent/releases/", "/feedback/":
        page.visit(path)
        page.find("h1")
        assert not page.overflows(), path
        if path == "/":
            assert page.texts(".site-header nav a") == ["下载", "更新日志", "反馈论坛", "管理后台"]
