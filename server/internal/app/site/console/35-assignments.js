// Agents lent from one organisation to another.

const ASSIGNMENT_LIFETIME_HOURS = 24;
const ASSIGNMENT_STATUSES = {
  pending: ["待员工发起确认", "waiting"],
  awaiting_approval: ["待直属领导确认", "waiting"],
  approved: ["已确认，等待加入", "active"],
  rejected: ["领导已拒绝", "bad"],
  active: ["已加入，运行状态待确认", "good"],
  accepted: ["旧流程：待领取"],
  pending_acceptance: ["旧流程：待客户接收"],
  revoked: ["已撤回"],
  expired: ["已过期"],
};

VIEWS.set("assignments", {
  label: "外派管理",
  description: () => "发起后由员工向原组织直属领导确认；客户无需另行接收。加入状态与实际运行状态分别核实。",
  needsMembers: true,
  list: listAssignments,
  keep: (assignment) => [assignment.source_org_id, assignment.target_org_id].includes(scopeId()),
  row: assignmentRow,
  actions: () => [isPlatformAdmin() && button("发起外派", openAssignmentForm, "primary")],
});

/** The management listing has only outgoing assignments; incoming ones are known only from the caller's own seat. */
async function listAssignments(after) {
  if (!isPlatformAdmin()) return read("/agent-assignments", { after });

  const scope = scopeId();
  const mergeIncoming = !after && isOwnScope();
  const page = await read("/management/assignments", { org_id: scope, after });
  if (!mergeIncoming) return page;

  const { items } = await read("/agent-assignments");
  const merged = [...page.items, ...items.filter((assignment) => assignment.target_org_id === scope)];
  const unique = new Map(merged.map((assignment) => [assignment.id, assignment]));
  return { ...page, items: Array.from(unique.values()) };
}

function assignedAgentName(assignment) {
  return assignment.source_display_name || memberName(assignment.source_agent_id);
}

function assignmentTarget(assignment) {
  return assignment.target_org_name || assignment.target_org_slug;
}

function assignmentRow(assignment) {
  const { status } = assignment;
  const agent = findMember(assignment.source_agent_id);
  const source = assignment.source_org_name || organizationName(assignment.source_org_id);
  const revocable = isPlatformAdmin() && !assignment.revoked_at && status !== "expired" && status !== "rejected";
  const decidable =
    status === "awaiting_approval" && assignment.approval_manager_id === state.context.user.id && isOwnScope();
  return {
    title: assignedAgentName(assignment),
    badge: statusBadge(ASSIGNMENT_STATUSES, status),
    lines: [
      `${source} → ${assignmentTarget(assignment)}`,
      `截止：${formatDate(assignment.expires_at)}`,
      status === "pending" && agent && !agent.manager_id && "请核实已为员工设置原组织直属领导。",
    ],
    buttons: [
      decidable && button("同意", () => confirmDecision(assignment, "approve", "同意")),
      decidable && button("拒绝", () => confirmDecision(assignment, "reject", "拒绝")),
      revocable && button("撤回", () => confirmAssignmentRevocation(assignment), "danger"),
    ],
  };
}

function openAssignmentForm() {
  const ownAgents = state.members.filter((member) => !member.source_agent_id);
  openForm({
    title: "发起外派",
    description: `员工须在 ${ASSIGNMENT_LIFETIME_HOURS} 小时内取得直属领导的同意并加入目标组织，原身份保持不变。`,
    fields: [
      choiceField("source_agent_id", "数字员工", memberOptions(ownAgents)),
      field("target_org_slug", "目标组织标识", { maxLength: 100 }),
      reasonField(),
      confirmationField("确认本次跨组织外派"),
    ],
    submit(values, requestId) {
      return request("POST", "/management/assignments", {
        request_id: requestId,
        source_agent_id: values.source_agent_id,
        source_org_id: scopeId(),
        target_org_slug: values.target_org_slug,
        expires_in_hours: ASSIGNMENT_LIFETIME_HOURS,
        reason: values.reason,
        cross_organization: true,
      });
    },
  });
}

function confirmDecision(assignment, decision, verb) {
  openConfirmation(
    `${verb}外派`,
    `${verb}「${assignedAgentName(assignment)}」外派到${assignmentTarget(assignment)}。提交后不能更改。`,
    () => request("POST", route`/agent-assignments/${assignment.id}/decision`, { decision }),
  );
}

function confirmAssignmentRevocation(assignment) {
  openConfirmation(
    "撤回外派",
    `撤回「${assignedAgentName(assignment)}」到${assignmentTarget(assignment)}的外派。已加入的席位立即失效，原身份不受影响。`,
    () => request("DELETE", route`/management/assignments/${assignment.id}`),
  );
}
