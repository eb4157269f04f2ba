// Connects the document's controls and resumes a stored login.

const RECHECK_INTERVAL_MS = 15000;

/** Handles an event in place of the browser, and ignores it while the page is busy. */
function whenIdle(id, type, handler) {
  byId(id).addEventListener(type, (event) => {
    event.preventDefault();
    if (!state.busy) handler(event);
  });
}

whenIdle("login-form", "submit", logIn);
whenIdle("scope", "change", ({ target }) => changeScope(state.orgs.find((org) => org.id === target.value)));
whenIdle("seat", "change", ({ target }) => changeSeat(target.value));
whenIdle("refresh", "click", refreshView);
whenIdle("load-more", "click", () => loadView(state.next));
whenIdle("account-search", "submit", () => searchAccounts(byId("account-query").value.trim()));
whenIdle("account-search-clear", "click", () => {
  searchAccounts("");
  byId("account-query").focus();
});
whenIdle("editor-form", "submit", submitForm);
whenIdle("editor-cancel", "click", closeDialog);
whenIdle("editor", "cancel", closeDialog);
byId("logout").addEventListener("click", logOut);

// Browsers let a second Escape close a dialog even when "cancel" is prevented, so the key itself is held back.
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && state.busy) event.preventDefault();
});

setInterval(recheckAuthority, RECHECK_INTERVAL_MS);
window.addEventListener("focus", recheckAuthority);

state.token = storedToken();
if (state.token) {
  activateOrAbandon();
} else {
  showLoggedIn(false);
}
