// Every organisation for a platform administrator; for anyone else, those that the account administers.

VIEWS.set("organizations", {
  label: "组织管理",
  list: (after) => read(isPlatformAdmin() ? "/management/organizations" : "/organizations", { after }),
  keep: (org) => isPlatformAdmin() || org.role === "admin",
  row: organizationRow,
  actions: () => [isPlatformAdmin() && button("创建组织", openOrganizationForm, "primary")],
});

function organizationRow(org) {
  return {
    title: org.name,
    lines: [`组织标识：${org.slug}`],
    buttons: [isPlatformAdmin() && button("管理此组织", () => changeScope(org))],
  };
}

function openOrganizationForm() {
  openForm({
    title: "创建组织",
    description: "你将成为新组织的管理员。",
    fields: [
      field("name", "组织名称", { maxLength: 200 }),
      field("slug", "组织标识", { maxLength: 100, hint: "3 至 100 位小写字母、数字或短横线，用于登录，创建后不能更改。" }),
    ],
    async submit({ name, slug }, requestId) {
      const { epoch } = state;
      const answer = await request("POST", "/organizations", { name, slug, request_id: requestId });
      if (epoch !== state.epoch) return answer;
      // Activation brings in the new seat. It also starts a new epoch, which skips the dialog's own ending.
      closeDialog();
      showNotice("操作已保存");
      await activateOrAbandon();
      return answer;
    },
  });
}
