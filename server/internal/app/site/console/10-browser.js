// The administration console. The files of this folder are joined in name order into one module, so they share one
// scope. Text from the server only ever enters the page as text nodes: agents write much of it.

function byId(id) {
  return document.getElementById(id);
}

/** Builds an element. Falsy children are left out, so that a part can be written as `condition && part`. */
function element(tag, properties, ...children) {
  const node = Object.assign(document.createElement(tag), properties);
  node.append(...children.filter(Boolean));
  return node;
}

/** Fills a select from [value, label] pairs. */
function fillSelect(select, options, selected) {
  select.replaceChildren(...options.map(([value, label]) => new Option(label, value, false, value === selected)));
}

function collapsed(summary, ...content) {
  return element("details", {}, element("summary", {}, summary), ...content);
}

function jsonBlock(value, properties = {}) {
  return element("pre", properties, JSON.stringify(value, null, 2));
}

function showMessage(line, message) {
  line.hidden = !message;
  line.textContent = message;
}

function showNotice(message) {
  byId("notice").classList.remove("error");
  showMessage(byId("notice"), message);
}

function showError(message) {
  byId("notice").classList.add("error");
  showMessage(byId("notice"), message);
}

/** A version 4 UUID. crypto.randomUUID does not exist on plain-HTTP origins. */
function randomUUID() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return hex.replace(/^(.{8})(.{4})(.{4})(.{4})/, "$1-$2-$3-$4-");
}
