// Logging in and out, seats, the scope, and the periodic check that removes screens whose authority has lapsed.

function newDeviceId() {
  return `console-${randomUUID()}`;
}

function revokeToken(token) {
  return request("POST", "/auth/logout", {}, token);
}

/** Ends a login that the page will not use. Nobody holds its token any more, so a failure does no harm. */
function dropToken(token) {
  if (token) revokeToken(token).catch(() => {});
}

/** Returns to the login panel and forgets everything that the login had shown. */
function reset() {
  state.epoch++;
  state.load++;
  state.seatSwitch++;
  Object.assign(state, { busy: false, outage: false, context: null, orgs: [], members: [], next: "", accountQuery: "" });
  keepToken("");
  closeDialog();
  clearShell();
  byId("login-password").value = "";
}

function abandonLogin(message) {
  const { token } = state;
  reset();
  dropToken(token);
  showError(message);
}

/** Exchanges the login for one in the given organisation. Resolves to false when the page has moved on meanwhile. */
async function switchSeat(orgId) {
  const { epoch } = state;
  const { token } = await request("POST", route`/organizations/${orgId}/switch`, { device_id: newDeviceId() });
  if (epoch !== state.epoch) {
    dropToken(token);
    return false;
  }
  keepToken(token);
  return true;
}

/** Turns the current token into a workspace, on a seat where the account is an administrator. */
async function activate() {
  const epoch = ++state.epoch;
  const { items } = await read("/organizations");
  if (epoch !== state.epoch) return;

  const seats = items.filter((org) => org.role === "admin");
  if (seats.length === 0) throw new Error("该账号没有可管理的组织。");
  if (!seats.some((org) => org.current) && !(await switchSeat(seats[0].id))) return;

  const context = await readContext("");
  if (epoch !== state.epoch) return;
  const orgs = context.platform_admin ? await readAllPages("/management/organizations") : [context.organization];
  if (epoch !== state.epoch) return;

  Object.assign(state, { context, orgs, members: [], accountQuery: "", globalAudit: false });
  keepToken(state.token);
  drawSeats(seats);
  await loadView();
}

/** Says that the server could not answer. Only the server's refusal of the token ends the login. */
function showOutage(failure) {
  state.outage = true;
  showError(failure.message || "网络连接失败，请稍后重试。");
}

/** Takes back what `showOutage` said, now that the server answers again. */
function endOutage() {
  if (!state.outage) return;
  state.outage = false;
  showNotice("");
}

async function activateOrAbandon() {
  try {
    await activate();
  } catch (failure) {
    if (unanswered(failure)) {
      showOutage(failure);
    } else {
      abandonLogin(failure.message || "请重新登录");
    }
  }
}

async function logIn() {
  byId("login-submit").disabled = true;
  showNotice("");
  try {
    const credentials = {
      org_slug: byId("login-org").value.trim(),
      username: byId("login-username").value.trim(),
      password: byId("login-password").value,
      device_id: newDeviceId(),
    };
    const { token } = await request("POST", "/auth/login", credentials, "");
    byId("login-password").value = "";
    state.token = token;
    await activate();
  } catch (failure) {
    abandonLogin(failure.message || "登录失败，请重试。");
  } finally {
    byId("login-submit").disabled = false;
  }
}

async function logOut() {
  const { token } = state;
  reset();
  showNotice("");
  try {
    await revokeToken(token);
  } catch {
    showError("本页已退出；服务端退出未确认。");
  }
}

/** Lets a platform administrator manage another organisation without leaving the seat. */
function changeScope(org) {
  if (state.busy) return;
  if (!state.orgs.some(({ id }) => id === org.id)) state.orgs.push(org);
  state.context.organization = org;
  Object.assign(state, { globalAudit: false, accountQuery: "", next: "" });
  dropPrivilegedScreens();
  refreshView();
}

async function changeSeat(orgId) {
  if (state.busy) return;
  const seatSwitch = ++state.seatSwitch;
  state.busy = true;
  dropPrivilegedScreens();
  showNotice("");
  byId("workspace").hidden = true;
  byId("list").replaceChildren();
  try {
    if (await switchSeat(orgId)) await activate();
  } catch (failure) {
    if (seatSwitch !== state.seatSwitch) return;
    if (unanswered(failure)) {
      // The token in hand, of the old seat or the new one, still holds: the page resumes with it.
      state.context = null;
      showOutage(failure);
    } else {
      abandonLogin(`组织切换未完成，请重新登录：${failure.message || "网络连接失败"}`);
    }
  } finally {
    if (seatSwitch === state.seatSwitch) state.busy = false;
  }
}

/** Starts a new epoch: answers still in flight are dropped, and so are the dialog and the member list. */
function dropPrivilegedScreens() {
  state.epoch++;
  state.members = [];
  closeDialog();
}

/** The server checks every write itself; this only takes stale screens away. */
async function recheckAuthority() {
  if (state.busy || document.hidden) return;
  if (!state.context) {
    // A stored login that an outage kept from resuming is resumed once the server answers.
    if (state.outage && state.token) {
      endOutage();
      await activateOrAbandon();
    }
    return;
  }
  const { epoch } = state;
  try {
    const context = await readContext(scopeId());
    if (epoch !== state.epoch) return;
    endOutage();
    if (!authorityChanged(context)) return;
    state.context = context;
    dropPrivilegedScreens();
    await loadView();
  } catch (failure) {
    if (epoch !== state.epoch) return;
    if (unanswered(failure)) {
      showOutage(failure);
      return;
    }
    reset();
    showError(RELOGIN_MESSAGE);
  }
}
