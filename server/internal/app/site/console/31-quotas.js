// An agent's weekly limits and its reset cards, opened from the employees view.

/** The kinds of token that are priced apart. The keys are the prefixes of their members in prices and usage. */
const TOKEN_KINDS = Object.entries({
  input: "普通输入",
  cache_read: "缓存读取",
  cache_write: "缓存写入",
  output: "输出",
});
const BUDGET_LABEL = "每周金额预算（人民币元）";
const CARD_UNCONFIRMED = "未收到发卡确认，请在此窗口重试以核对同一张卡。";

function hasBudget(usage) {
  return Number.isSafeInteger(usage.limit_cost_micros) && usage.limit_cost_micros >= 0;
}

function describeUsage(employee, usage) {
  let text = `「${employee.display_name}」本周已用 ${formatCount(usage.used_tokens)} Token`;
  if (hasBudget(usage)) {
    text += `，已计价费用 ${formatYuan(usage.used_cost_micros)} 元`;
    if (usage.unpriced_count > 0) text += `，另有 ${usage.unpriced_count} 条用量未计价`;
    if (usage.limit_cost_micros > 0 && usage.blocking_unpriced_count > 0) text += "（已暂停新任务）";
  }
  return `${text}。每周一北京时间 00:00 重置。`;
}

function modelCostEntry(cost) {
  const kinds = TOKEN_KINDS.map(([kind, label]) => {
    const tokens = cost[`${kind}_tokens`];
    const amount = Number.isInteger(tokens) ? `${formatCount(tokens)} Token` : "用量未完整上报";
    return element("p", {}, `${label}：${amount} · ${formatYuan(cost[`${kind}_cost_micros`])} 元`);
  });
  return element(
    "div",
    { className: "entry" },
    element("h3", {}, `${cost.provider || "未上报服务商"} · ${cost.model || "未上报模型"}`),
    element("p", {}, `已计价 ${formatYuan(cost.cost_micros)} 元 · 未计价 ${cost.unpriced_count} 条`),
    ...kinds,
  );
}

function costBreakdown(usage) {
  const entries = (usage.cost_breakdown ?? []).map(modelCostEntry);
  return collapsed("模型费用明细", ...entries, entries.length === 0 && element("p", { className: "hint" }, "本周暂无用量。"));
}

function quotaFields(usage) {
  const hint = "0 表示不限额。";
  return [
    field("limit_tokens", "每周可用 Token 数", { value: usage.limit_tokens, inputMode: "numeric", hint }),
    hasBudget(usage) &&
      field("limit_cost", BUDGET_LABEL, { value: formatYuan(usage.limit_cost_micros), inputMode: "decimal", hint }),
    costBreakdown(usage),
  ];
}

/** Only what was changed here, so that another administrator's change of the other limit is not undone. */
function changedLimits(usage, values) {
  const tokens = Number(values.limit_tokens);
  if (!/^\d+$/.test(values.limit_tokens) || !Number.isSafeInteger(tokens)) throw new Error("请输入有效的非负整数");
  const limits = { limit_tokens: tokens };
  if (hasBudget(usage)) limits.limit_cost_micros = parseYuan(values.limit_cost, BUDGET_LABEL);
  return Object.fromEntries(Object.entries(limits).filter(([name, limit]) => limit !== usage[name]));
}

function openQuotaForm(employee) {
  readThenOpen(route`/agents/${employee.id}/weekly-usage`, "读取每周用量失败，请重试。", (usage) => {
    openForm({
      title: "每周额度",
      description: describeUsage(employee, usage),
      fields: quotaFields(usage),
      submit(values) {
        const changes = changedLimits(usage, values);
        if (Object.keys(changes).length === 0) return {};
        return request("PUT", route`/management/employees/${employee.id}/weekly-quota`, changes);
      },
    });
  });
}

function parseBeijingDeadline(text) {
  const deadline = new Date(`${text}+08:00`);
  if (!(deadline.getTime() > Date.now())) throw new Error("请选择未来的截止时间。");
  return deadline.toISOString();
}

function openResetCardForm(employee) {
  // One identifier for the whole dialog: whatever is retried or edited, it issues at most one card.
  const requestId = randomUUID();
  const recipient = `${state.context.organization.name}的「${employee.display_name}」`;
  openForm({
    title: "发放额度重置卡",
    description: `发给${recipient}。本组织的真人成员使用此卡后，该员工的用量从零开始一个新的七天周期。`,
    fields: [
      field("deadline", "截止时间（北京时间，可选）", { type: "datetime-local", optional: true, hint: "留空则一个月后到期。" }),
    ],
    async submit({ deadline }) {
      const body = { request_id: requestId };
      if (deadline) body.expires_at = parseBeijingDeadline(deadline);
      const path = route`/management/employees/${employee.id}/quota-reset-cards`;
      const card = await confirmed(request("POST", path, body), CARD_UNCONFIRMED);
      if (!card.id || Number.isNaN(Date.parse(card.expires_at))) throw new Error(CARD_UNCONFIRMED);
      return card;
    },
    success: (card) => `已向${recipient}发放额度重置卡，北京时间 ${formatDate(card.expires_at, "Asia/Shanghai")} 到期。`,
  });
}
