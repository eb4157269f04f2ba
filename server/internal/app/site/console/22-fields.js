// The fields of the dialog's forms.

const DAY_MS = 24 * 60 * 60 * 1000;
const DEFAULT_EXPIRY_DAYS = 7;
const MAX_EXPIRY_DAYS = 365;

/**
 * Builds a labelled control with the id "field-<name>". With `options` ([value, label] pairs) it is a select, with the
 * type "textarea" a text area, otherwise an input of that type. It is required unless `optional`. Any further member
 * (maxLength, readOnly, inputMode, autocomplete) is set on the control as it is.
 */
function field(name, label, { type = "text", options, value = "", optional = false, hint, ...properties } = {}) {
  const id = `field-${name}`;
  const control = buildControl(type, options, value);
  Object.assign(control, { id, name, required: !optional, autocomplete: "off" }, properties);
  if (hint) control.setAttribute("aria-describedby", `${id}-hint`);
  return element(
    "div",
    { className: "field" },
    element("label", { htmlFor: id }, label),
    control,
    hint && element("p", { id: `${id}-hint`, className: "hint" }, hint),
  );
}

function buildControl(type, options, value) {
  if (options) {
    const select = element("select", {});
    fillSelect(select, options, value);
    return select;
  }
  if (type === "textarea") return element("textarea", { rows: 3, value });
  if (type === "password") return element("input", { type, spellcheck: false, autocapitalize: "none" });
  return element("input", { type, value });
}

function checkbox(name, label, properties = {}) {
  const control = element("input", { type: "checkbox", id: `field-${name}`, name, ...properties });
  return element("label", { className: "check" }, control, label);
}

function confirmationField(label = "我已核对目标及影响") {
  return checkbox("confirmed", label, { required: true });
}

/** A choice that starts empty, so that nothing is done to whoever happens to be listed first. */
function choiceField(name, label, options, value = "") {
  return field(name, label, { options: [["", options.length > 0 ? "请选择" : "暂无可选项"], ...options], value });
}

function memberOptions(members = state.members) {
  return members.map((member) => [member.id, `${member.display_name} · ${member.username}`]);
}

function reasonField() {
  return field("reason", "操作理由", { type: "textarea", maxLength: 1000 });
}

function expiryField() {
  const expiry = new Date(Date.now() + DEFAULT_EXPIRY_DAYS * DAY_MS);
  const wallClock = new Date(expiry.getTime() - expiry.getTimezoneOffset() * 60 * 1000);
  const value = wallClock.toISOString().slice(0, "yyyy-mm-ddThh:mm".length);
  return field("expires_at", "到期时间（最长一年）", { type: "datetime-local", value });
}

/** The local time typed into an expiry field, as UTC. */
function parseExpiry(text) {
  const expiry = new Date(text);
  const ahead = expiry.getTime() - Date.now();
  if (!(ahead > 0 && ahead <= MAX_EXPIRY_DAYS * DAY_MS)) throw new Error("请选择未来一年内的到期时间");
  return expiry.toISOString();
}

function controlValue(control) {
  if (control.type === "checkbox") return control.checked;
  return control.type === "password" ? control.value : control.value.trim();
}

function collectValues() {
  const controls = byId("editor-fields").querySelectorAll("input, select, textarea");
  return Object.fromEntries(Array.from(controls, (control) => [control.name, controlValue(control)]));
}
