// The machines on which agents run, each managed by one node agent.

VIEWS.set("hosts", {
  label: "机器节点",
  platformOnly: true,
  needsMembers: true,
  list: (after) => read("/management/hosts", { after }),
  row: hostRow,
  actions: () => [button("登记机器", () => openHostForm(null), "primary")],
});

function hostRow(host) {
  return {
    title: host.id,
    badge: host.revoked_at ? badge("已撤销") : badge("已登记", "good"),
    lines: [`节点：${memberName(host.node_id)}`, `核实理由：${host.reason}`],
    buttons: [
      button("更新", () => openHostForm(host)),
      !host.revoked_at && button("绑定员工", () => openBindingForm(host)),
    ],
  };
}

/** Updates the given host, or registers one when there is none. */
function openHostForm(host) {
  const nodes = memberOptions();
  // Hosts are platform-wide: the present node may belong to another organisation, and must remain choosable.
  if (host && !findMember(host.node_id)) nodes.unshift([host.node_id, `当前节点 · ${host.node_id}`]);
  openForm({
    title: host ? "更新机器节点" : "登记机器节点",
    description: "节点员工将获得这台机器上除停用员工以外的管理能力。一位员工只能负责一台有效的机器。",
    fields: [
      field("host_id", "机器标识", { value: host?.id, maxLength: 100 }),
      choiceField("node_id", "节点员工", nodes, host?.node_id),
      reasonField(),
      checkbox("revoked", "撤销机器及其已有授权", { checked: Boolean(host?.revoked_at) }),
    ],
    submit({ host_id, node_id, reason, revoked }) {
      if (host && host_id !== host.id.trim()) throw new Error("更新时不能改变机器标识");
      if (!host_id) throw new Error("请填写机器标识");
      return request("PUT", route`/management/hosts/${host?.id ?? host_id}`, { node_id, reason, revoked });
    },
  });
}

function openBindingForm(host) {
  openForm({
    title: "绑定机器成员",
    description: `确认该员工运行在机器 ${host.id} 上。已绑定其他机器的员工会改绑到这里。`,
    fields: [choiceField("user_id", "数字员工", memberOptions()), reasonField()],
    submit: ({ user_id, reason }) => request("PUT", route`/management/hosts/${host.id}/members/${user_id}`, { reason }),
  });
}
