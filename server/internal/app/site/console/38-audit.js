// The audit trail of the organisation or of the whole platform, oldest first.

VIEWS.set("audit", {
  label: "操作审计",
  description: () => showsWholePlatform() && "当前范围：全平台",
  list: listAudit,
  row: auditRow,
  actions: () => [isPlatformAdmin() && button(state.globalAudit ? "查看当前组织" : "查看全平台", toggleGlobalAudit)],
});

function showsWholePlatform() {
  return state.globalAudit && isPlatformAdmin();
}

function toggleGlobalAudit() {
  state.globalAudit = !state.globalAudit;
  refreshView();
}

function listAudit(after) {
  const reach = showsWholePlatform() ? { scope: "platform" } : { org_id: scopeId() };
  return read("/management/audit", { ...reach, after });
}

function auditRow(record) {
  return {
    title: record.action,
    badge: badge(`#${record.id}`, record.outcome === "succeeded" ? "" : "bad"),
    lines: [
      `${formatDate(record.created_at)} · 操作者 ${record.actor_id || "系统"}`,
      `目标 ${record.target_id || "—"} · ${record.outcome}`,
      collapsed("查看记录", jsonBlock(record.details)),
    ],
  };
}
