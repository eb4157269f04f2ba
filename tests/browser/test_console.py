"""The administration console."""

import json

import pytest
from selenium.webdriver.common.keys import Keys

from support import eventually, from_now, new_id
from support.assignments import ENROLLMENT, ask, join
from support.pages import MARKUP, PASSWORD

OPERATOR_ID = "0" * 32
VIEWS = "employees prices accounts grants assignments orders hosts audit organizations".split()
BADGES = ".row .badge"
BUTTONS = ".row button"

pytestmark = pytest.mark.settings(PLATFORM_ADMIN_ACCOUNT_IDS=OPERATOR_ID)


@pytest.fixture
def operator(org):
    """A platform administrator."""
    return org.person("operator", PASSWORD, id=OPERATOR_ID, role="admin")


def page_logins(db):
    return db.column("SELECT id FROM sessions WHERE device_id LIKE 'console-%%' AND expires_at > now()")


def test_only_administrators_get_in_and_stay_until_they_log_out(console, admin, alice, db):
    console.visit("/admin/")
    console.log_in(admin, "not the password")
    console.find("#notice.error")
    console.log_in(alice)
    console.find("#notice.error", "该账号没有可管理的组织。")
    eventually(lambda: not page_logins(db))

    console.log_in(admin)
    console.loaded()
    console.driver.refresh()
    console.find("#list", "当前范围暂无记录")
    assert console.texts("#identity") == ["Admin · 组织管理员"]
    assert console.texts("#scope, #seat, #nav-hosts") == []
    assert len(page_logins(db)) == 1

    console.click("#logout")
    console.find("#login-panel")
    eventually(lambda: not page_logins(db))


@pytest.mark.parametrize("change", ["DELETE FROM sessions", "UPDATE users SET role = 'member'"])
def test_an_ended_login_or_role_takes_the_screen_away(console, admin, agent, db, change):
    console.enter(admin)
    console.press("每周额度")
    db.execute(change)
    console.regain_focus()
    console.find("#notice.error", "请重新登录")
    assert console.texts("#login-title, #workspace, #editor") == ["登录管理后台"]
    assert agent.id not in console.driver.page_source
    assert console.driver.execute_script("return sessionStorage.length") == 0


def test_an_outage_keeps_the_login_through_checks_and_reloads(console, admin, db):
    console.enter(admin)
    with db.outage():
        console.regain_focus()
        console.find("#notice.error", "数据库暂时不可用，请稍后重试")
        assert console.texts("#identity") == ["Admin · 组织管理员"]
        console.driver.refresh()
        console.find("#notice.error", "数据库暂时不可用，请稍后重试")
        assert console.texts("#login-panel") == []
    console.regain_focus()
    console.find("#identity", "Admin · 组织管理员")
    console.loaded()
    assert console.texts("#notice") == []
    assert len(page_logins(db)) == 1


def test_an_agent_is_invited_with_a_token_shown_once_and_later_stopped(console, admin, anonymous):
    console.enter(admin)
    console.press("邀请数字员工")
    console.send(display_name=MARKUP)
    token = json.loads(console.find("#invitation").text)["invite_token"]
    console.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    eventually(lambda: token not in console.driver.page_source)

    anonymous.post("/v1/agent-enrollments", ENROLLMENT | {"invite_token": token}).created()
    console.show("employees")
    assert console.texts(".row h3") == [MARKUP]
    console.save("停用", confirmed=True)
    assert console.texts("#list") == ["当前范围暂无记录"]


def test_tier_price_quota_and_reset_card(console, operator, agent):
    console.enter(operator)
    console.save("任命层级", tier="operations", reason="值班")
    console.find(".row", "agent · 运维层 · 本组织员工")

    console.show("prices")
    console.press("添加模型价格")
    console.send(provider="p", model="m", input_rate="1e3", cache_read_rate="0", cache_write_rate="0", output_rate="8")
    console.find("#editor-error", "普通输入须为非负金额")
    console.send(input_rate="02.50")
    console.saved()
    console.save("调整价格", output_rate="0.000001")
    assert console.texts(".row p") == ["普通输入 2.5 元 · 缓存读取 0 元 · 缓存写入 0 元 · 输出 0.000001 元 / 百万 Token"]

    receipt = {"usage_id": "u", "task_id": "t", "total_tokens": 600000, "occurred_at": from_now().isoformat()}
    detail = {"provider": "p", "model": "m", "input_tokens": 600000}
    agent.post("/v1/agents/me/token-usage", receipt | {"pricing_detail": detail}).ok()
    console.show("employees")
    console.press("每周额度")
    console.find("#editor-description", "本周已用 600,000 Token，已计价费用 1.5 元")
    console.click("#editor summary")
    console.find("#editor .entry", "普通输入：600,000 Token · 1.5 元")
    # The form must not undo a change of the limit that it leaves alone.
    operator.put(f"/v1/management/employees/{agent.id}/weekly-quota", {"limit_tokens": 7}).ok()
    console.send(limit_cost="19.99")
    console.saved()
    usage = agent.get("/v1/agents/me/weekly-usage").ok()
    assert (usage["limit_tokens"], usage["limit_cost_micros"]) == (7, 19990000)

    console.save("发放重置卡")
    assert len(operator.get(f"/v1/agents/{agent.id}/quota-reset-cards").ok()["items"]) == 1


def test_a_grant_is_issued_once_despite_a_lost_answer_then_revoked_and_audited(console, admin, agent, db):
    console.enter(admin)
    console.show("grants")
    console.press("签发授权")
    console.lose_next_answer("/v1/management/grants")
    console.send(subject_id=agent.id, reason=MARKUP, **{"audit.read": True})
    console.find("#editor-error", "网络请求未完成")
    console.send()
    console.saved()
    assert console.texts(BADGES) == ["有效"]
    agent.get("/v1/management/audit").ok()

    console.save("撤销", confirmed=True)
    assert (console.texts(BADGES), console.texts(BUTTONS)) == (["已撤销"], [])
    agent.get("/v1/management/audit").refused(403, "management_forbidden")

    console.show("audit")
    assert console.texts(".row h3") == db.column("SELECT action FROM management_audit ORDER BY id")
    record_id = db.value("SELECT id FROM management_audit WHERE action = 'management_grants.insert'")
    console.click(f'.row[data-id="{record_id}"] summary')
    console.find(".row pre", MARKUP)


def test_an_order_is_approved_and_reported_on_and_another_cancelled(console, admin, agent):
    console.enter(admin)
    console.show("orders")
    console.save("分派任务", assignee_id=agent.id, action="decision", instruction="迁移数据库", reason="扩容")
    assert console.texts(BADGES) == ["待审批"]
    console.save("批准", summary="同意")

    (order,) = agent.get("/v1/management/orders").ok()["items"]
    for version, status in enumerate(("running", "completed"), order["version"]):
        report = {"expected_version": version, "status": status, "summary": MARKUP}
        agent.patch(f"/v1/management/orders/{order['id']}", report).ok()
    console.show("orders")
    console.find(".row", f"最新说明：{MARKUP}")
    assert (console.texts(BADGES), console.texts(BUTTONS)) == (["已完成"], ["报告"])
    console.press("报告")
    assert console.texts("#editor .entry p")[-3:] == ["同意", MARKUP, MARKUP]
    console.click("#editor-cancel")

    console.save("分派任务", assignee_id=agent.id, instruction="整理周报", reason="例行")
    console.save("取消", summary="不再需要")
    assert console.texts(BADGES) == ["已取消", "已完成"]


def test_an_assignment_is_started_approved_and_taken_back(console, org, other_org, operator, outsider, db):
    agent = org.agent("agent", manager_id=operator.id)
    console.enter(operator)
    console.show("assignments")
    console.save("发起外派", source_agent_id=agent.id, target_org_slug="globex", reason="驻场", confirmed=True)
    console.find(".row", "Acme → Globex")

    assignment_id = db.value("SELECT id FROM agent_assignments")
    ask(agent, assignment_id).ok()
    console.show("assignments")
    console.save("同意", confirmed=True)
    assert console.texts(BADGES) == ["已确认，等待加入"]
    join(agent, assignment_id).created()

    console.fill("scope", other_org.id)
    console.show("employees")
    console.find(".row", "外派席位 · 原属 Acme")
    assert console.texts(".content button") == ["每周额度", "发放重置卡"]

    console.fill("scope", org.id)
    console.show("assignments")
    console.save("撤回", confirmed=True)
    assert (console.texts(BADGES), console.texts(BUTTONS)) == (["已撤回"], [])


def test_an_account_is_found_given_a_new_password_and_linked(console, operator, alice, other_org):
    console.enter(operator)
    console.show("accounts")
    console.fill("account-query", "ali" + Keys.ENTER)
    console.loaded()
    assert console.texts(".row h3") == ["Alice"]

    new = "  a new password  "
    console.press("重置密码")
    console.send(new_password=new, repeated_password=new, admin_password="wrong", reason="遗忘", confirmed=True)
    console.find("#editor-error")
    assert {console.value(f"field-{name}_password") for name in ("new", "repeated", "admin")} == {""}
    console.send(new_password=new, repeated_password=new, admin_password=PASSWORD)
    console.saved()
    alice.get("/v1/me").refused(401, "unauthorized")

    for notice in "已关联目标组织，本人", "原有权限保持不变":
        console.save("关联至其他组织", org_id=other_org.id, reason="兼任", confirmed=True)
        console.find("#notice", notice)

    console.click("#logout")
    console.log_in(alice, new)
    console.find("#notice.error", "该账号没有可管理的组织。")


def test_a_host_is_registered_bound_and_revoked(console, org, operator, agent, db):
    node = org.agent("node")
    operator.put(f"/v1/management/employees/{node.id}/tier", {"tier": "operations", "reason": "值班"}).ok()
    console.enter(operator)
    console.show("hosts")
    console.save("登记机器", host_id="机房 #1?", node_id=node.id, reason="上架")
    console.save("绑定员工", user_id=agent.id, reason="已核实")
    assert db.value("SELECT host_id FROM management_host_members WHERE user_id = %s", agent.id) == "机房 #1?"
    console.save("更新", reason="下架", revoked=True)
    assert (console.texts(BADGES), console.texts(BUTTONS)) == (["已撤销"], ["更新"])


def test_a_new_organisation_brings_a_seat_to_switch_to(console, operator, agent, db):
    console.enter(operator)
    console.show("organizations")
    console.save("创建组织", name="新公司", slug="new-company")
    console.find("#seat")
    console.loaded()
    console.fill("seat", db.value("SELECT id FROM orgs WHERE slug = 'new-company'"))
    console.find("#scope-name", "新公司")
    console.loaded()
    console.show("employees")
    assert console.texts("#list") == ["当前范围暂无记录"]


def test_a_long_list_comes_in_pages_and_a_failed_load_says_so(console, admin, org, db):
    agents = [org.agent(f"agent-{number}", registered=False) for number in range(201)]
    console.enter(admin)
    console.click("#load-more")
    console.loaded()
    assert sorted(console.texts(".row h3")) == sorted(agent.username.title() for agent in agents)
    assert console.texts("#load-more") == []

    db.execute("ALTER TABLE management_audit RENAME TO gone")
    console.click("#nav-audit")
    console.find("#list", "无法加载，请刷新重试。")


def test_every_view_fits_a_phone(console, org, operator):
    org.grant(org.agent("agent", display_name=new_id() * 3), operator, "audit.read")
    console.resize(390)
    console.enter(operator)
    for view in VIEWS:
        console.show(view)
        assert not console.overflows(), view
