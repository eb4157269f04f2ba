// People's login accounts: finding them, resetting a password, and linking one into another organisation.

const MIN_PASSWORD_BYTES = 12;
const MAX_PASSWORD_BYTES = 72;

VIEWS.set("accounts", {
  label: "账号与密码",
  description: () => "按姓名或账号查询登录信息；忘记密码时由管理员重置，原密码无法查看。",
  list: (after) => read(route`/management/organizations/${scopeId()}/accounts`, { q: state.accountQuery, after }),
  row: accountRow,
});

function searchAccounts(query) {
  state.accountQuery = query;
  refreshView();
}

function accountRow(account) {
  const noReset = account.reset_unavailable_reason || "此组织席位没有独立登录密码，请联系原登录组织管理员。";
  return {
    title: account.display_name,
    badge: account.role === "admin" ? badge("管理员", "good") : badge("成员"),
    lines: [
      `登录账号：${account.username}`,
      `登录组织：${account.login_org_name || "—"}`,
      `组织标识：${account.login_org_slug || "—"}`,
      !account.can_reset_password && noReset,
    ],
    buttons: [
      account.can_reset_password && button("重置密码", () => openPasswordForm(account)),
      isPlatformAdmin() && account.login_org_slug && button("关联至其他组织", () => openLinkForm(account)),
    ],
  };
}

function checkPasswordReset(values) {
  const bytes = new TextEncoder().encode(values.new_password).length;
  if (bytes < MIN_PASSWORD_BYTES || bytes > MAX_PASSWORD_BYTES) {
    throw new Error("新密码需要 12–72 字节；中文等字符占多个字节。");
  }
  if (values.new_password !== values.repeated_password) throw new Error("两次输入的新密码不一致，请重新输入。");
  if (!values.admin_password) throw new Error("请输入你当前管理员账号的密码。");
  if (!values.reason || !values.confirmed) throw new Error("请填写操作理由并确认目标与影响。");
}

function openPasswordForm(account) {
  const password = { type: "password", maxLength: MAX_PASSWORD_BYTES, autocomplete: "new-password" };
  openForm({
    title: "重置登录密码",
    description: `重置「${account.display_name}」（${account.username}）的密码后，该账号在所有组织和设备上的登录都会失效。`,
    sensitive: true,
    fields: [
      field("new_password", "新密码", { ...password, hint: "12–72 字节；首尾空格也是密码的一部分。" }),
      field("repeated_password", "再次输入新密码", password),
      field("admin_password", "你的管理员密码", { ...password, autocomplete: "current-password" }),
      reasonField(),
      confirmationField(),
    ],
    submit(values) {
      checkPasswordReset(values);
      const { new_password, admin_password, reason } = values;
      const path = route`/management/organizations/${scopeId()}/accounts/${account.id}/password-reset`;
      return confirmed(
        request("POST", path, { new_password, admin_password, reason }),
        "未收到重置成功确认。请先核对该账号能否使用新密码登录，再决定是否重试。",
      );
    },
    success: "密码已重置，该账号的全部旧登录已失效。请私下告知本人新密码。",
  });
}

function openLinkForm(account) {
  const targets = state.orgs.filter((org) => org.id !== scopeId());
  if (targets.length === 0) {
    showError("没有其他可选组织，请先创建目标组织。");
    return;
  }
  openForm({
    title: "关联真人账号到其他组织",
    description: `「${account.display_name}」（${account.username}）将以普通成员身份加入目标组织，用原账号登录后即可切换过去。`,
    fields: [
      choiceField("org_id", "目标组织", targets.map((org) => [org.id, `${org.name} · ${org.slug}`])),
      reasonField(),
      confirmationField(),
    ],
    submit(values) {
      if (!targets.some((org) => org.id === values.org_id) || !values.reason || !values.confirmed) {
        throw new Error("请核对目标组织、填写操作理由并确认。");
      }
      const path = route`/management/organizations/${values.org_id}/human-links`;
      return confirmed(
        request("POST", path, { account_id: account.id, reason: values.reason }),
        "未收到关联成功确认，请先核对目标组织成员及账号的组织列表，再决定是否重试。",
      );
    },
    success: ({ created }) => (created ? "已关联目标组织，本人用原账号登录后即可切换。" : "该账号已关联目标组织，原有权限保持不变。"),
  });
}
