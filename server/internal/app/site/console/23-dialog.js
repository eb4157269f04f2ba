// The one modal dialog. Every write goes through it.

/** The form that the dialog shows, or null while it is closed or only shows something. */
let currentForm = null;

/** Shows content to read, without a submit button. Falsy content is left out. */
function showDialog(title, description, content) {
  state.dialog++;
  currentForm = null;
  byId("editor-title").textContent = title;
  showMessage(byId("editor-description"), description);
  showMessage(byId("editor-error"), "");
  byId("editor-fields").replaceChildren(...content.filter(Boolean));
  byId("editor-cancel").textContent = "关闭";
  byId("editor-submit").hidden = true;
  showNotice("");
  if (!byId("editor").open) byId("editor").showModal();
}

/**
 * Opens a form:
 *   title, description, fields
 *   submit(values, requestId)   checks and sends the values, and resolves to the answer
 *   success                     optional; the notice after a success, or a function from the answer to it
 *   sensitive                   the form holds passwords: they are wiped after every attempt and never remembered
 */
function openForm(form) {
  showDialog(form.title, form.description, form.fields);
  byId("editor-cancel").textContent = "取消";
  byId("editor-submit").hidden = false;
  currentForm = { ...form, epoch: state.epoch, scope: scopeId(), userId: state.context.user.id, attempt: null };
}

function openConfirmation(title, description, submit) {
  openForm({ title, description, fields: [confirmationField()], submit });
}

function closeDialog() {
  currentForm = null;
  for (const id of ["editor-title", "editor-description", "editor-fields"]) byId(id).replaceChildren();
  byId("editor").close();
}

/** Reads what a dialog is to show and passes it to `open`, unless the administrator has moved on meanwhile. */
async function readThenOpen(path, failureMessage, open) {
  const { epoch, load, dialog } = state;
  const isCurrent = () => epoch === state.epoch && load === state.load && dialog === state.dialog;
  try {
    const answer = await read(path);
    if (isCurrent() && !byId("editor").open) open(answer);
  } catch (failure) {
    if (isCurrent()) showError(failure.message || failureMessage);
  }
}

/** Stays the same while the same values are retried, so that a write whose answer was lost is not done twice. */
function requestIdFor(form, values) {
  if (form.sensitive) return undefined;
  const fingerprint = JSON.stringify(values);
  if (form.attempt?.fingerprint !== fingerprint) form.attempt = { fingerprint, id: randomUUID() };
  return form.attempt.id;
}

async function requireSameAuthority(form) {
  const context = await readContext(form.scope);
  const samePage = form.epoch === state.epoch && form.scope === scopeId();
  if (!samePage || context.user.id !== form.userId || authorityChanged(context)) {
    throw new Error("身份或权限已改变，请关闭窗口并刷新。");
  }
}

function showInvitation(invitation) {
  const note = "邀请已生成，只显示本次。请私下交给员工宿主，关闭后无法重新查看。";
  showDialog("保存接入邀请", note, [jsonBlock(invitation, { id: "invitation" })]);
}

function finishForm(form, answer) {
  if (answer.reauthenticate) {
    reset();
    showNotice("密码已重置，请使用新密码重新登录。");
  } else if (answer.invitation) {
    showInvitation(answer.invitation);
  } else {
    const success = typeof form.success === "function" ? form.success(answer) : form.success;
    closeDialog();
    showNotice(success || "操作已保存");
    // The button that opened the dialog is about to be redrawn.
    byId("view-title").focus({ preventScroll: true });
    loadView();
  }
}

function setSubmitting(submitting) {
  state.busy = submitting;
  byId("editor-cancel").disabled = submitting;
  byId("editor-submit").disabled = submitting;
}

async function submitForm() {
  const form = currentForm;
  if (!form || state.busy || form.epoch !== state.epoch) return;
  const editor = byId("editor");
  const focused = document.activeElement;
  setSubmitting(true);
  showMessage(byId("editor-error"), "");
  try {
    await requireSameAuthority(form);
    const values = collectValues();
    const answer = await form.submit(values, requestIdFor(form, values));
    if (form.epoch === state.epoch) finishForm(form, answer);
  } catch (failure) {
    if (form.epoch !== state.epoch) return;
    showMessage(byId("editor-error"), failure.message || "网络请求未完成，请核对结果后重试。");
  } finally {
    if (form.sensitive) {
      for (const control of editor.querySelectorAll("input[type=password]")) control.value = "";
    }
    setSubmitting(false);
    // Disabling a button takes the keyboard focus from it.
    if (editor.open) (currentForm ? focused : byId("editor-cancel")).focus();
  }
}
