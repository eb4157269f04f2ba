// Orders given to agents, their approval and their reports.

const MAX_ORDER_TEXT = 20000;
const ORDER_ACTIONS = {
  task: "工作任务",
  decision: "重大决策",
  "host.create_employee": "机器创建员工",
  "host.destroy_employee": "机器停用员工",
  "host.restart_employee": "机器重启员工",
};
const ORDER_STATUSES = {
  pending: ["待审批", "waiting"],
  approved: ["已批准，待领取", "active"],
  running: ["执行中", "active"],
  completed: ["已完成", "good"],
  failed: ["失败", "bad"],
  cancelled: ["已取消"],
};
const FINAL_ORDER_STATUSES = ["completed", "failed", "cancelled"];

VIEWS.set("orders", {
  label: "任务与审批",
  needsMembers: true,
  list: (before) => read("/management/orders", { org_id: scopeId(), before }),
  // The server also lists the caller's own orders from other organisations.
  keep: (order) => order.org_id === scopeId(),
  row: orderRow,
  actions: () => [can("tasks.assign") && button("分派任务", openOrderForm, "primary")],
});

function orderRow(order) {
  const approvable = order.status === "pending" && can("decisions.approve");
  const cancellable =
    !FINAL_ORDER_STATUSES.includes(order.status) &&
    (order.created_by === state.context.user.id || can("decisions.approve"));
  return {
    title: labelOf(ORDER_ACTIONS, order.action),
    badge: statusBadge(ORDER_STATUSES, order.status),
    lines: [
      `${memberName(order.assignee_id)} · ${formatDate(order.expires_at)} 到期`,
      element("p", { className: "prose" }, order.instruction),
      `理由：${order.reason}`,
      order.summary && `最新说明：${order.summary}`,
    ],
    buttons: [
      button("报告", () => openReports(order)),
      approvable && button("批准", () => openTransitionForm(order, "approved", "批准操作")),
      cancellable && button("取消", () => openTransitionForm(order, "cancelled", "取消操作"), "danger"),
    ],
  };
}

function openOrderForm() {
  const crossOrganization = !isOwnScope();
  openForm({
    title: "分派管理任务",
    description: "工作任务可由员工直接领取；重大决策须经批准后才能执行。",
    fields: [
      choiceField("assignee_id", "执行员工", memberOptions()),
      field("action", "任务类型", { options: Object.entries({ task: "工作任务", decision: "重大决策（需审批）" }) }),
      field("instruction", "任务内容与验收要求", { type: "textarea", maxLength: MAX_ORDER_TEXT }),
      reasonField(),
      expiryField(),
      crossOrganization && confirmationField("确认向其他组织分派此任务"),
    ],
    submit(values, requestId) {
      return request("POST", "/management/orders", {
        request_id: requestId,
        assignee_id: values.assignee_id,
        action: values.action,
        instruction: values.instruction,
        reason: values.reason,
        expires_at: parseExpiry(values.expires_at),
        cross_organization: crossOrganization,
      });
    },
  });
}

function openTransitionForm(order, status, title) {
  const subject = `「${memberName(order.assignee_id)}」的${labelOf(ORDER_ACTIONS, order.action)}`;
  openForm({
    title,
    description: `${subject}：${order.instruction}\n取消状态不代表远端进程已经停止。`,
    fields: [field("summary", "审批 / 取消说明", { type: "textarea", maxLength: MAX_ORDER_TEXT })],
    submit({ summary }) {
      const change = { expected_version: order.version, status, summary };
      return request("PATCH", route`/management/orders/${order.id}`, change);
    },
  });
}

function reportEntry(report) {
  const status = ORDER_STATUSES[report.status]?.[0] ?? report.status;
  return element(
    "div",
    { className: "entry" },
    element("h3", {}, `${formatDate(report.created_at)} · ${status}`),
    report.summary ? element("p", {}, report.summary) : jsonBlock(report),
  );
}

function openReports(order) {
  readThenOpen(route`/management/orders/${order.id}/reports`, "读取任务报告失败，请重试。", ({ items }) => {
    showDialog("任务报告", order.instruction, items.map(reportEntry));
  });
}
