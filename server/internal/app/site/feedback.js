// The feedback forum. Text from the server only ever enters the page as text nodes.

const DEVICE_KEY = "corvany.feedback.device.v1";
const SESSION_KEY = "corvany.feedback.session.v1";
const REQUEST_TIMEOUT_MS = 25000;
const PAGE_SIZE = 100;
const MAX_TITLE = 200;
const MAX_BODY = 20000;

const STATUSES = new Map([
  ["open", { label: "待处理", tone: "waiting" }],
  ["in_progress", { label: "处理中", tone: "active" }],
  ["resolved", { label: "已解决", tone: "good" }],
  ["closed", { label: "已关闭", tone: "" }],
]);
const CATEGORIES = new Map([
  ["bug", "问题报告"],
  ["question", "使用疑问"],
  ["suggestion", "改进建议"],
]);
const FAILURE_MESSAGES = new Map([
  [401, "账号或密码不正确，请重试。"],
  [403, "没有执行此操作的权限。"],
  [404, "这条帖子不存在或你已无权查看。"],
  [409, "内容发生冲突，请刷新后重试。"],
  [429, "操作较频繁，请稍后重试。"],
]);
const COUNTED_FIELDS = new Map([
  ["post-title", MAX_TITLE],
  ["post-body", MAX_BODY],
  ["reply-body", MAX_BODY],
]);

/** Everything that belongs to one login. Logging out replaces it whole. */
function newSession(token = "") {
  return {
    token,
    user: null,
    posts: new Map(),
    filter: {},
    nextBefore: "",
    selectedId: "",
    replyDrafts: new Map(),
    attempts: new Map(),
    // Raised by every load, so that a slow answer cannot overwrite a newer one.
    listLoad: 0,
    detailLoad: 0,
  };
}

let session = newSession();

// Browser basics

function byId(id) {
  return document.getElementById(id);
}

function element(tag, properties, ...children) {
  const node = Object.assign(document.createElement(tag), properties);
  node.append(...children);
  return node;
}

function readStored(key) {
  try {
    return sessionStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function writeStored(key, value) {
  try {
    if (value) {
      sessionStorage.setItem(key, value);
    } else {
      sessionStorage.removeItem(key);
    }
  } catch {
    // Without storage the login simply does not survive a reload.
  }
}

/** A version 4 UUID. crypto.randomUUID does not exist on plain-HTTP origins. */
function randomUUID() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return hex.replace(/^(.{8})(.{4})(.{4})(.{4})/, "$1-$2-$3-$4-");
}

/** Resolves to whether the text was copied. The clipboard API does not exist on plain-HTTP origins. */
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const focused = document.activeElement;
    const field = element("textarea", { value: text, readOnly: true });
    focused.after(field);
    field.select();
    const copied = document.execCommand("copy");
    field.remove();
    focused.focus();
    return copied;
  }
}

function showNotice(message, isError = false) {
  const notice = byId("notice");
  notice.hidden = !message;
  notice.textContent = message;
  notice.classList.toggle("error", isError);
}

// Requests

/** Thrown in place of an answer that arrives after its login has ended. */
class SessionEnded extends Error {}

async function exchange(method, path, body, token) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body) headers["Content-Type"] = "application/json";

  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(`/v1${path}`, {
      method,
      headers,
      body: body && JSON.stringify(body),
      cache: "no-store",
      signal: abort.signal,
    });
    return { ok: response.ok, status: response.status, answer: parseJSON(await response.text()) };
  } catch {
    throw new Error(abort.signal.aborted ? "请求超时。内容已保留，可直接重试。" : "网络连接失败。请检查网络后重试。");
  } finally {
    clearTimeout(timer);
  }
}

function parseJSON(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** Calls the API as the current login and resolves to the answer. */
async function api(method, path, body) {
  const caller = session;
  const { ok, status, answer } = await exchange(method, path, body, caller.token).finally(() => {
    if (session !== caller) throw new SessionEnded();
  });
  if (status === 401 && caller.token) {
    endSession();
    showNotice("登录已失效，请重新登录。", true);
    throw new SessionEnded();
  }
  if (!ok) throw new Error(answer?.error?.message || FAILURE_MESSAGES.get(status) || "服务暂时不可用，请稍后重试。");
  if (!answer && status !== 204) throw new Error("服务器响应不完整，请重试。");
  return answer;
}

function postPath(id) {
  return `/feedback/${encodeURIComponent(id)}`;
}

/** The client identifier of a write. It stays while the same content is retried, so a retry never posts twice. */
function attemptId(key, content) {
  const fingerprint = JSON.stringify(content);
  if (session.attempts.get(key)?.fingerprint !== fingerprint) {
    session.attempts.set(key, { fingerprint, id: randomUUID() });
  }
  return session.attempts.get(key).id;
}

/** Runs one thing the user asked for, with the given controls disabled, and shows its failure. */
async function perform(action, controls = []) {
  showNotice("");
  for (const control of controls) control.disabled = true;
  try {
    await action();
  } catch (error) {
    if (!(error instanceof SessionEnded)) showNotice(error.message, true);
  } finally {
    for (const control of controls) control.disabled = false;
  }
}

// Drawing

function formatTime(text) {
  const time = new Date(text);
  if (!text || Number.isNaN(time.getTime())) return "时间未知";
  return time.toLocaleString("zh-CN", {
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  });
}

function statusOf(post) {
  return STATUSES.has(post.status) ? post.status : "open";
}

function badge(label, tone = "") {
  return element("span", { className: `badge ${tone}` }, label);
}

function postBadges(post) {
  const status = STATUSES.get(statusOf(post));
  return [badge(CATEGORIES.get(post.category) ?? "反馈"), badge(status.label, status.tone)];
}

/** The parts of a meta line: who wrote the post or reply, then the given facts. */
function byline(entry, ...facts) {
  const parts = [element("span", { className: "author" }, entry.author_name || "组织成员")];
  if (entry.author_kind === "agent") parts.push(badge("数字员工", "good"));
  return [...parts, ...facts.map((fact) => element("span", {}, fact))];
}

function postItem(post) {
  const link = element(
    "a",
    { className: "post", href: postURL(post.id) },
    element("span", { className: "badges" }, ...postBadges(post)),
    element("span", { className: "post-title" }, post.title),
    element("span", { className: "meta" }, ...byline(post, formatTime(post.created_at), `${post.reply_count} 条回复`)),
  );
  if (post.id === session.selectedId) link.setAttribute("aria-current", "true");
  link.addEventListener("click", (event) => {
    if (event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    perform(() => openPost(post.id));
  });
  return element("li", {}, link);
}

function replyItem(reply) {
  return element(
    "li",
    { className: "reply" },
    element("p", { className: "meta" }, ...byline(reply, formatTime(reply.created_at))),
    element("p", { className: "text" }, reply.body),
  );
}

function drawList() {
  byId("posts").replaceChildren(...Array.from(session.posts.values(), postItem));
  byId("list-count").textContent = `已加载 ${session.posts.size} 条`;
  byId("list-empty").hidden = session.posts.size > 0;
  byId("load-more").hidden = !session.nextBefore;
}

function drawDetail(post, replies) {
  const times = [`发布于 ${formatTime(post.created_at)}`, `更新于 ${formatTime(post.updated_at)}`];
  byId("detail-badges").replaceChildren(...postBadges(post));
  byId("detail-title").textContent = post.title;
  byId("detail-meta").replaceChildren(...byline(post, ...times));
  byId("detail-body").textContent = post.body;
  byId("replies-title").textContent = replies.length > 0 ? `${replies.length} 条回复` : "还没有回复";
  byId("replies").replaceChildren(...replies.map(replyItem));
  drawStatusControls(statusOf(post));
}

function statusButtons() {
  return byId("status-controls").querySelectorAll("button");
}

function drawStatusControls(current) {
  byId("status-controls").hidden = session.user.kind !== "human" || session.user.role !== "admin";
  const finished = current === "resolved" || current === "closed";
  for (const button of statusButtons()) {
    const status = button.dataset.status;
    button.hidden = status === current || (status === "open" && !finished);
  }
}

/** Counts code points, as the server does, rather than UTF-16 units. */
function characterCount(text) {
  return Array.from(text).length;
}

function drawCounters() {
  for (const [id, limit] of COUNTED_FIELDS) {
    const count = characterCount(byId(id).value.trim());
    const counter = byId(`${id}-count`);
    counter.textContent = `${count} / ${limit}`;
    counter.classList.toggle("over", count > limit);
  }
}

/** Shows one of the three things that share the place beside the list. */
function showPanel(shown) {
  for (const id of ["detail-placeholder", "detail", "compose"]) byId(id).hidden = id !== shown;
}

function showPlaceholder(text = "选择一条帖子查看详情，或发布新的反馈。") {
  byId("detail-placeholder").textContent = text;
  showPanel("detail-placeholder");
}

// Reading

function postURL(id) {
  const url = new URL(location.pathname, location.origin);
  if (id) url.searchParams.set("post", id);
  return url.href;
}

async function loadPage(before) {
  const load = ++session.listLoad;
  const parameters = Object.entries({ limit: PAGE_SIZE, ...session.filter, before }).filter(([, value]) => value);
  try {
    const page = await api("GET", `/feedback?${new URLSearchParams(parameters)}`);
    if (load !== session.listLoad) return;
    for (const post of page.items) session.posts.set(post.id, post);
    session.nextBefore = page.next_before ?? "";
  } catch (error) {
    if (load !== session.listLoad) return;
    byId("list-empty").textContent = "无法加载，请刷新重试。";
    throw error;
  }
  const filtered = session.filter.status || session.filter.q;
  byId("list-empty").textContent = filtered ? "没有符合条件的帖子。" : "还没有反馈，来发第一条吧。";
  drawList();
}

/** Starts the list again under the toolbar's filter, which later pages then keep. */
function reloadList() {
  session.filter = { status: byId("status-filter").value, q: byId("search").value.trim() };
  session.posts.clear();
  session.nextBefore = "";
  byId("list-empty").textContent = "正在加载…";
  drawList();
  return loadPage("");
}

function selectPost(id) {
  session.selectedId = id;
  session.detailLoad++;
  history.replaceState(null, "", postURL(id));
  byId("reply-body").value = session.replyDrafts.get(id) ?? "";
  drawCounters();
  drawList();
}

async function reloadDetail() {
  if (!session.selectedId) return;
  const load = ++session.detailLoad;
  try {
    const { post, replies } = await api("GET", postPath(session.selectedId));
    if (load !== session.detailLoad) return;
    if (session.posts.has(post.id)) session.posts.set(post.id, post);
    drawList();
    drawDetail(post, replies);
    showPanel("detail");
  } catch (error) {
    if (load !== session.detailLoad) return;
    byId("detail-placeholder").textContent = "无法加载这条帖子。";
    throw error;
  }
}

async function openPost(id) {
  selectPost(id);
  showPlaceholder("正在加载…");
  await reloadDetail();
  if (session.selectedId === id) byId("detail-title").focus();
}

async function copyLink() {
  const link = postURL(session.selectedId);
  showNotice((await copyText(link)) ? "链接已复制，本组织成员登录后可查看。" : `请手动复制链接：${link}`);
}

// Writing

function fits(text, limit) {
  return text !== "" && characterCount(text) <= limit;
}

function openCompose() {
  selectPost("");
  showPanel("compose");
  byId("post-title").focus();
}

async function submitPost() {
  const content = {
    category: byId("post-category").value,
    title: byId("post-title").value.trim(),
    body: byId("post-body").value.trim(),
  };
  if (!fits(content.title, MAX_TITLE) || !fits(content.body, MAX_BODY)) {
    throw new Error("请填写标题和内容，标题不超过 200 字、内容不超过 20000 字。");
  }
  const post = await api("POST", "/feedback", { client_post_id: attemptId("post", content), ...content });
  session.attempts.delete("post");
  byId("compose").reset();
  showNotice("反馈已发布。");
  await Promise.all([reloadList(), openPost(post.id)]);
}

async function submitReply() {
  const postId = session.selectedId;
  const body = byId("reply-body").value.trim();
  if (!fits(body, MAX_BODY)) throw new Error("请填写回复，内容不超过 20000 字。");

  const attempt = `reply:${postId}`;
  await api("POST", `${postPath(postId)}/replies`, { client_reply_id: attemptId(attempt, body), body });
  session.attempts.delete(attempt);
  session.replyDrafts.delete(postId);
  if (session.selectedId === postId) byId("reply-form").reset();
  drawCounters();
  showNotice("回复已发送。");
  await reloadDetail();
}

async function changeStatus(status) {
  await api("PATCH", postPath(session.selectedId), { status });
  showNotice(`状态已更新为“${STATUSES.get(status).label}”。`);
  await reloadDetail();
}

// Logging in and out

function deviceId() {
  const id = readStored(DEVICE_KEY) || `feedback-${randomUUID()}`;
  writeStored(DEVICE_KEY, id);
  return id;
}

function showLoggedIn(loggedIn) {
  byId("login-panel").hidden = loggedIn;
  byId("forum").hidden = !loggedIn;
  byId("logout").hidden = !loggedIn;
}

async function enterForum({ user, org }) {
  session.user = user;
  byId("identity").textContent = `${org.name} · ${user.display_name || user.username}`;
  showLoggedIn(true);
  showPlaceholder();
  drawCounters();
  const linkedId = new URLSearchParams(location.search).get("post");
  await Promise.all([reloadList(), linkedId && openPost(linkedId)]);
}

/** Forgets the login and removes everything it had put on the page. */
function endSession() {
  session = newSession();
  writeStored(SESSION_KEY, "");
  for (const id of ["identity", "posts", "detail-badges", "detail-title", "detail-meta", "detail-body", "replies"]) {
    byId(id).replaceChildren();
  }
  for (const id of ["search-form", "compose", "reply-form"]) byId(id).reset();
  byId("status-filter").value = "";
  showLoggedIn(false);
}

async function logIn() {
  const answer = await api("POST", "/auth/login", {
    org_slug: byId("login-org").value.trim(),
    username: byId("login-username").value.trim(),
    password: byId("login-password").value,
    device_id: deviceId(),
  });
  byId("login-password").value = "";
  session = newSession(answer.token);
  writeStored(SESSION_KEY, answer.token);
  await enterForum(answer);
}

async function logOut() {
  const { token } = session;
  endSession();
  history.replaceState(null, "", postURL(""));
  const result = await exchange("POST", "/auth/logout", {}, token).catch(() => null);
  if (!result?.ok && result?.status !== 401) throw new Error("本页已退出；服务端退出未确认。");
}

async function resumeSession() {
  session = newSession(readStored(SESSION_KEY));
  if (!session.token) {
    showLoggedIn(false);
    return;
  }
  const identity = await api("GET", "/me").catch((error) => {
    // The stored token stays unless the server refused it, so a reload after an outage resumes the login.
    session = newSession();
    showLoggedIn(false);
    throw error;
  });
  await enterForum(identity);
}

// Wiring

function onClick(id, action) {
  byId(id).addEventListener("click", () => perform(action));
}

function onSubmit(id, action, controls) {
  byId(id).addEventListener("submit", (event) => {
    event.preventDefault();
    perform(action, controls);
  });
}

onSubmit("login-form", logIn, [byId("login-submit")]);
onSubmit("search-form", reloadList);
// The fields are locked while they are sent, because success empties them.
onSubmit("compose", submitPost, byId("compose").elements);
onSubmit("reply-form", submitReply, byId("reply-form").elements);
onClick("logout", logOut);
onClick("refresh", () => Promise.all([reloadList(), reloadDetail()]));
onClick("load-more", () => loadPage(session.nextBefore));
onClick("new-post", openCompose);
onClick("post-cancel", () => showPlaceholder());
onClick("copy-link", copyLink);
byId("status-filter").addEventListener("change", () => perform(reloadList));
byId("reply-body").addEventListener("input", (event) => {
  session.replyDrafts.set(session.selectedId, event.target.value);
});
for (const id of COUNTED_FIELDS.keys()) byId(id).addEventListener("input", drawCounters);
for (const button of statusButtons()) {
  button.addEventListener("click", () => perform(() => changeStatus(button.dataset.status), statusButtons()));
}

perform(resumeSession);
