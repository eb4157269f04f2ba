// Management capabilities delegated to agents.

const CAPABILITIES = {
  "employees.read": "查看员工",
  "employees.create": "创建员工身份",
  "employees.destroy": "停用员工 / 撤回外派",
  "tasks.assign": "分派任务",
  "decisions.approve": "审批决策",
  "audit.read": "查看审计",
};
const GRANTABLE = Object.keys(CAPABILITIES).filter((capability) => capability !== "employees.destroy");
const GRANT_SCOPES = { organization: "组织", platform: "平台", host: "机器" };

VIEWS.set("grants", {
  label: "管理授权",
  needsMembers: true,
  list: (after) => read("/management/grants", { after }),
  keep: (grant) => grant.scope !== "organization" || grant.org_id === scopeId(),
  row: grantRow,
  actions: () => [state.context.can_grant && button("签发授权", openGrantForm, "primary")],
});

function grantRow(grant) {
  const live = !grant.revoked_at && Date.parse(grant.expires_at) > Date.now();
  const reach = [labelOf(GRANT_SCOPES, grant.scope), grant.host_id || organizationName(grant.org_id)];
  return {
    title: memberName(grant.subject_id),
    badge: live ? badge("有效", "good") : badge(grant.revoked_at ? "已撤销" : "已到期"),
    lines: [
      reach.filter(Boolean).join(" · "),
      grant.capabilities.map((capability) => labelOf(CAPABILITIES, capability)).join("、"),
      `理由：${grant.reason}`,
      `到期：${formatDate(grant.expires_at)}`,
    ],
    buttons: [live && button("撤销", () => confirmGrantRevocation(grant), "danger")],
  };
}

function grantScopeField() {
  const options = [["organization", "当前组织"]];
  if (isPlatformAdmin()) options.push(["platform", "全部组织（平台）"], ["host", "指定机器"]);
  const hint = !isOwnScope() && "“当前组织”的授权须由该组织自己的管理员签发才会生效。";
  return field("scope", "授权范围", { options, hint });
}

function openGrantForm() {
  const capabilities = GRANTABLE.map((capability) => checkbox(capability, CAPABILITIES[capability]));
  openForm({
    title: "签发管理授权",
    description: "只授予工作所需的能力。平台和机器范围的授权不能超出员工的层级。",
    fields: [
      choiceField("subject_id", "数字员工", memberOptions()),
      grantScopeField(),
      isPlatformAdmin() && field("host_id", "机器标识（仅“指定机器”时填写）", { optional: true }),
      element("fieldset", {}, element("legend", {}, "授予的能力"), ...capabilities),
      reasonField(),
      expiryField(),
    ],
    submit(values, requestId) {
      return request("POST", "/management/grants", {
        request_id: requestId,
        subject_id: values.subject_id,
        scope: values.scope,
        org_id: values.scope === "organization" ? scopeId() : "",
        host_id: values.scope === "host" ? values.host_id : "",
        capabilities: GRANTABLE.filter((capability) => values[capability]),
        reason: values.reason,
        expires_at: parseExpiry(values.expires_at),
      });
    },
  });
}

function confirmGrantRevocation(grant) {
  openConfirmation(
    "撤销授权",
    `「${memberName(grant.subject_id)}」将立即失去这项授权。如需恢复，须重新签发。`,
    () => request("DELETE", route`/management/grants/${grant.id}`),
  );
}
