// The workspace around the views: identity, selectors, navigation and the list loader.

/**
 * The views by name, in navigation order. Each view's file adds its own entry:
 *   label           its name in the navigation and its title
 *   description()   optional; replaces the line that names the scope
 *   platformOnly    only platform administrators see it
 *   needsMembers    the member list is loaded before its own
 *   list(cursor)    resolves to one page: {items, next_after or next_before}
 *   keep(item)      optional; whether a listed item belongs in the view
 *   row(item)       {title, badge, lines, buttons}; a line is a text or a node
 *   actions()       optional; the buttons beside the title
 * Falsy lines and buttons are left out.
 */
const VIEWS = new Map();

function isVisible(name) {
  return !VIEWS.get(name).platformOnly || isPlatformAdmin();
}

/** A button that does nothing while the page is busy. */
function button(label, onClick, className = "") {
  const node = element("button", { type: "button", className }, label);
  node.addEventListener("click", () => {
    if (!state.busy) onClick();
  });
  return node;
}

/** The tone is one of "good", "waiting", "active" and "bad"; without one the badge is grey. */
function badge(label, tone = "") {
  return element("span", { className: `badge ${tone}` }, label);
}

/** The badge of a status, from a table of [label, tone] pairs. */
function statusBadge(statuses, status) {
  return Object.hasOwn(statuses, status) ? badge(...statuses[status]) : badge(status);
}

function organizationOptions(orgs) {
  return orgs.map((org) => [org.id, org.name]);
}

function drawSeats(seats) {
  fillSelect(byId("seat"), organizationOptions(seats), state.context.user.org_id);
  byId("seat-field").hidden = seats.length < 2;
}

function navigationButton(name) {
  const node = button(VIEWS.get(name).label, () => {
    state.view = name;
    refreshView();
  });
  node.id = `nav-${name}`;
  return node;
}

function drawNavigation() {
  const navigation = byId("navigation");
  const names = Array.from(VIEWS.keys()).filter(isVisible);
  // The buttons are kept for as long as possible, so that the keyboard focus stays on them.
  if (navigation.children.length !== names.length) navigation.replaceChildren(...names.map(navigationButton));
  for (const name of names) byId(`nav-${name}`).ariaCurrent = name === state.view ? "page" : null;
}

function drawViewHeading() {
  const view = VIEWS.get(state.view);
  byId("view-title").textContent = view.label;
  byId("view-description").textContent = view.description?.() || `当前范围：${state.context.organization.name}`;
  byId("account-search").hidden = state.view !== "accounts";
}

function showLoggedIn(loggedIn) {
  byId("login-panel").hidden = loggedIn;
  byId("workspace").hidden = !loggedIn;
  byId("logout").hidden = !loggedIn;
}

function drawShell() {
  const { user, organization } = state.context;
  const platform = isPlatformAdmin();
  showLoggedIn(true);
  byId("identity").textContent = `${user.display_name} · ${platform ? "平台管理员" : "组织管理员"}`;
  byId("scope-eyebrow").textContent = platform ? "平台管理 / 当前操作范围" : "组织管理";
  byId("scope-name").textContent = organization.name;
  byId("scope-field").hidden = !platform;
  fillSelect(byId("scope"), platform ? organizationOptions(state.orgs) : [], organization.id);
  if (!isVisible(state.view)) state.view = "employees";
  drawNavigation();
  drawViewHeading();
}

function clearShell() {
  showLoggedIn(false);
  const filled = ["identity", "scope-name", "scope", "seat", "navigation", "view-description", "view-actions", "list"];
  for (const id of filled) byId(id).replaceChildren();
  byId("account-query").value = "";
}

function drawRow(item, { title, badge, lines, buttons = [] }) {
  const heading = element("div", { className: "row-heading" }, element("h3", {}, title), badge);
  const details = lines.filter(Boolean).map((line) => (line instanceof Node ? line : element("p", {}, line)));
  const row = element(
    "article",
    { className: "row" },
    element("div", { className: "row-text" }, heading, ...details),
    element("div", { className: "buttons" }, ...buttons),
  );
  if (item.id) row.dataset.id = item.id;
  return row;
}

function showListMessage(message) {
  byId("list").replaceChildren(element("p", { className: "empty" }, message));
}

/** Draws a page below the rows already shown. A first page finds none: the loading message has replaced them. */
function drawPage(view, page) {
  const list = byId("list");
  const items = view.keep ? page.items.filter(view.keep) : page.items;
  list.querySelector(".empty")?.remove();
  list.append(...items.map((item) => drawRow(item, view.row(item))));
  if (list.children.length === 0) showListMessage("当前范围暂无记录");

  state.next = page.next_after || page.next_before || "";
  byId("load-more").hidden = !state.next;
  byId("view-actions").replaceChildren(...(view.actions?.() ?? []).filter(Boolean));
}

/** Loads the current view from its start, or from a cursor, after asking the server what the caller may do. */
async function loadView(cursor = "") {
  const load = ++state.load;
  const { epoch } = state;
  const isCurrent = () => load === state.load && epoch === state.epoch;

  byId("view-actions").replaceChildren();
  byId("account-query").value = state.accountQuery;
  byId("load-more").hidden = true;
  byId("list").ariaBusy = "true";
  if (!cursor) showListMessage("正在核对权限并加载…");
  drawShell();

  const name = state.view;
  const view = VIEWS.get(name);
  try {
    const context = await readContext(scopeId());
    if (!isCurrent()) return;
    state.context = context;
    drawShell();
    if (state.view !== name) {
      await loadView();
      return;
    }

    if (view.needsMembers) {
      const members = await readAllPages(membersPath());
      if (!isCurrent()) return;
      state.members = members;
    }
    const page = await view.list(cursor);
    if (isCurrent()) drawPage(view, page);
  } catch (failure) {
    if (!isCurrent()) return;
    showListMessage("无法加载，请刷新重试。");
    showError(failure.message || "网络连接失败");
    if (failure.status === 403) dropPrivilegedScreens();
  } finally {
    if (load === state.load) byId("list").ariaBusy = "false";
  }
}

/** A load that the administrator asked for: the notice of whatever came before goes. */
function refreshView() {
  showNotice("");
  loadView();
}

function membersPath() {
  return route`/management/organizations/${scopeId()}/members`;
}
