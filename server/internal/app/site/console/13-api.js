// Requests to the JSON API.

const REQUEST_TIMEOUT_MS = 25000;
const RELOGIN_MESSAGE = "登录或管理权限需要重新核验，请重新登录。";

/** A request that failed. Without a usable answer it has neither status nor message; the caller supplies the words. */
class RequestFailure extends Error {
  constructor(status = 0, message = "") {
    super(message);
    this.status = status;
  }
}

/** Whether the request failed without the server judging the login: no answer at all, or a fault of the server's. */
function unanswered(failure) {
  return failure instanceof RequestFailure && (!failure.status || failure.status >= 500);
}

/** A template tag that escapes every value as one path segment. */
function route(literals, ...values) {
  return String.raw(literals, ...values.map(encodeURIComponent));
}

/** Appends the parameters that are not empty. */
function withQuery(path, parameters) {
  const query = String(new URLSearchParams(Object.entries(parameters).filter(([, value]) => value)));
  return query ? `${path}?${query}` : path;
}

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
      credentials: "omit",
      signal: abort.signal,
    });
    const answer = response.status === 204 ? {} : await response.json().catch(() => null);
    return { ok: response.ok, status: response.status, answer };
  } catch {
    throw new RequestFailure();
  } finally {
    clearTimeout(timer);
  }
}

/** Resolves to the answer. It never retries: only the administrator can decide to repeat a write. */
async function request(method, path, body, token = state.token) {
  const { ok, status, answer } = await exchange(method, path, body, token);
  if (status === 401 && token && token === state.token) {
    reset();
    showError(RELOGIN_MESSAGE);
  }
  if (!ok) throw new RequestFailure(status, answer?.error?.message || "操作未完成");
  if (!answer) throw new RequestFailure();
  return answer;
}

function read(path, parameters = {}) {
  return request("GET", withQuery(path, parameters));
}

async function readAllPages(path) {
  const items = [];
  let after = "";
  do {
    const page = await read(path, { after });
    items.push(...page.items);
    after = page.next_after;
  } while (after);
  return items;
}

function readContext(orgId) {
  return read("/management/context", { org_id: orgId });
}

/** Waits for a write. When a failure leaves it unknown whether the write took effect, says so with the given advice. */
async function confirmed(write, advice) {
  try {
    return await write;
  } catch (failure) {
    throw !failure.status || failure.status >= 500 ? new Error(advice) : failure;
  }
}
