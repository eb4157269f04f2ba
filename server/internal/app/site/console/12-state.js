// What the page knows about the login, and the questions that the views ask of it.

const SESSION_KEY = "corvany.console.session.v1";

const state = {
  token: "",
  context: null,
  /** The organisations that the scope selector offers. */
  orgs: [],
  /** The agents of the administered organisation, for names and choices. */
  members: [],
  view: "employees",
  accountQuery: "",
  globalAudit: false,
  /** The cursor of the current view's next page. */
  next: "",
  /** A form is being submitted or the seat is being switched. */
  busy: false,
  /** The notice says that the server could not answer; the login holds, and the periodic check asks again. */
  outage: false,

  // An asynchronous step remembers the counters that concern it and drops its result when one has moved on.
  /** Raised whenever identity, scope or authority changes. */
  epoch: 0,
  load: 0,
  seatSwitch: 0,
  dialog: 0,
};

function storedToken() {
  try {
    return sessionStorage.getItem(SESSION_KEY) ?? "";
  } catch {
    return "";
  }
}

function keepToken(token) {
  state.token = token;
  try {
    if (token) {
      sessionStorage.setItem(SESSION_KEY, token);
    } else {
      sessionStorage.removeItem(SESSION_KEY);
    }
  } catch {
    // Without storage the login simply does not survive a reload.
  }
}

/** The organisation being administered. */
function scopeId() {
  return state.context.organization.id;
}

function isOwnScope() {
  return scopeId() === state.context.user.org_id;
}

function isPlatformAdmin() {
  return state.context.platform_admin;
}

function can(capability) {
  return state.context.capabilities.includes(capability);
}

function authoritySignature({ user, organization, platform_admin, capabilities, can_grant }) {
  return JSON.stringify([user.id, user.org_id, user.role, organization.id, platform_admin, capabilities, can_grant]);
}

function authorityChanged(context) {
  return authoritySignature(context) !== authoritySignature(state.context);
}

function findMember(id) {
  return state.members.find((member) => member.id === id);
}

function memberName(id) {
  return findMember(id)?.display_name ?? id;
}

function organizationName(id) {
  return [...state.orgs, state.context.organization].find((org) => org.id === id)?.name ?? id;
}
