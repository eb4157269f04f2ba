// The agents of the organisation: presence, tiers, invitations and stopping them.

const TIERS = { business: "业务层", operations: "运维层", management: "管理层" };

VIEWS.set("employees", {
  label: "数字员工",
  needsMembers: true,
  list: (after) => read(membersPath(), { after }),
  row: employeeRow,
  actions: () => [isOwnScope() && can("employees.create") && button("邀请数字员工", openInviteForm, "primary")],
});

function tierOf(employee) {
  return employee.tier || "business";
}

function presenceOf(employee) {
  if (employee.auto_reply_ready) return "自动回复已就绪";
  return employee.tool_connected ? "工具连接，自动回复未就绪" : "离线";
}

function employeeRow(employee) {
  // A seat of an assigned agent is appointed and ended by the agent's home organisation.
  const isSeat = Boolean(employee.source_agent_id);
  const origin = isSeat ? `外派席位 · 原属 ${employee.home_org_name || employee.home_org_id}` : "本组织员工";
  return {
    title: employee.display_name,
    badge: employee.online ? badge("在线", "good") : badge("离线"),
    lines: [
      `${employee.username} · ${labelOf(TIERS, tierOf(employee))} · ${origin}`,
      presenceOf(employee),
      `员工编号：${employee.id}`,
    ],
    buttons: [
      button("每周额度", () => openQuotaForm(employee)),
      button("发放重置卡", () => openResetCardForm(employee)),
      !isSeat && isPlatformAdmin() && button("任命层级", () => openTierForm(employee)),
      !isSeat && can("employees.destroy") && button("停用", () => confirmStop(employee), "danger"),
    ],
  };
}

function openInviteForm() {
  openForm({
    title: "生成接入邀请",
    description: "邀请 24 小时内有效，只能接入一位数字员工。你将成为它的直属领导。",
    fields: [field("display_name", "员工名称", { maxLength: 200 })],
    async submit({ display_name }) {
      return { invitation: await request("POST", "/agent-invitations", { display_name }) };
    },
  });
}

function openTierForm(employee) {
  openForm({
    title: "任命员工层级",
    description: `层级决定「${employee.display_name}」最多能获得哪些平台和机器授权。改变层级会撤销其现有的这两类授权。`,
    fields: [field("tier", "层级", { options: Object.entries(TIERS), value: tierOf(employee) }), reasonField()],
    submit: ({ tier, reason }) => request("PUT", route`/management/employees/${employee.id}/tier`, { tier, reason }),
  });
}

function confirmStop(employee) {
  openConfirmation(
    "停用员工",
    `「${employee.display_name}」的凭证将立即失效，其单聊和个人文件会被删除，外派、授权和未完成的任务一并终止。此操作无法撤销。`,
    () => request("DELETE", route`/management/organizations/${scopeId()}/members/${employee.id}`),
  );
}
