// ---------------------------------------------------------------------------
// Undo
//
// Owns what the page shows of the workspace's checkpoints: "改动了 N 个文件" at the end
// of a task that changed files, with "查看" (the files and their diffs) and
// "撤销这次任务的改动"; "回到这一步之前" on the card of a step that may have changed
// files; the confirmation that lists what a restore will do before it does it; the
// note a restore leaves, with "重做"; and the checkpoints' notes (a workspace too large,
// files left out). Calls /local/checkpoints/changes, /local/undo and /local/redo; the
// account menu's space and clean-up call /local/checkpoints/usage and /clean.

// A step's checkpoint: its card gets the way back to before it.
function onCheckpoint(ev, task) {
  const id = str(ev.call_id);
  const card = (task ? task.cards : []).find((c) => c._callId === id);
  if (!card || !ev.before || card.querySelector(".undoStepBtn")) return;
  const b = document.createElement("button");
  b.className = "btn ghost xs undoStepBtn";
  b.textContent = "回到这一步之前";
  b.onclick = () => confirmRestore(str(ev.before), "这一步之前");
  card.querySelector(".copyBtn").before(b);
}

// The end of a task that changed files.
function onChanges(ev) {
  const n = Number(ev.count) || 0;
  if (n <= 0) return;
  const d = step("改动了 " + n + " 个文件 ", "note changes");
  const view = document.createElement("button");
  view.className = "linkBtn viewChangesBtn";
  view.textContent = "查看";
  view.onclick = () => showChanges(str(ev.task));
  const undo = document.createElement("button");
  undo.className = "linkBtn undoTaskBtn";
  undo.textContent = "撤销这次任务的改动";
  undo.onclick = () => confirmRestore(str(ev.before), "这次任务之前");
  d.append(view, " · ", undo);
  scrollLog();
}

function onCheckpointNote(ev) {
  step("⚠ " + str(ev.message), "note cpNote");
}

// A restore, as it happened or as the log replays it: what it did, and "重做".
function drawRestore(ev) {
  const d = step("↺ " + str(ev.message), "note restoreNote");
  const failed = Array.isArray(ev.failed) ? ev.failed : [];
  if (failed.length) d.append("（" + failed.length + " 个文件没能写回：" + failed.slice(0, 5).join("、") + "）");
  if (ev.restore) {
    const b = document.createElement("button");
    b.className = "linkBtn redoBtn";
    b.textContent = ev.redo ? " 再撤销一次" : " 重做";
    b.onclick = () => redo(str(ev.restore));
    d.append(" ", b);
  }
  scrollLog();
  return d;
}

// A dialog over the page that keeps the focus while it is open (Escape closes it).
// Returns {body, foot} to draw into.
function undoDialog(title) {
  closeUndoDialog();
  const opener = focusedControl();
  const scrim = document.createElement("div");
  scrim.id = "undoDialog";
  scrim.className = "undoScrim";
  scrim.innerHTML = '<div class="undoBox" role="dialog" aria-modal="true" aria-labelledby="undoTitle">' +
    '<div class="undoHead"><b id="undoTitle"></b><span class="grow"></span>' +
    '<button class="btn ghost xs undoClose">关闭</button></div><div class="undoBody"></div><div class="undoFoot"></div></div>';
  scrim.querySelector(".undoHead b").textContent = title;
  scrim.querySelector(".undoClose").onclick = closeUndoDialog;
  document.body.appendChild(scrim);
  scrim._release = holdFocus(scrim, scrim.querySelector(".undoBox"), opener, (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      closeUndoDialog();
    }
  }, closeUndoDialog);
  scrim.querySelector(".undoClose").focus();
  return { body: scrim.querySelector(".undoBody"), foot: scrim.querySelector(".undoFoot") };
}

function closeUndoDialog() {
  const d = $("undoDialog");
  if (!d) return;
  d.remove();
  d._release();
}

// One list of paths under a heading; nothing when empty.
function pathList(parent, heading, paths, cls = "") {
  if (!paths.length) return;
  const h = document.createElement("div");
  h.className = "undoSec " + cls;
  h.textContent = heading + "（" + paths.length + "）";
  const ul = document.createElement("ul");
  ul.className = "undoList " + cls;
  for (const p of paths.slice(0, 200)) {
    const li = document.createElement("li");
    li.textContent = p;
    ul.appendChild(li);
  }
  if (paths.length > 200) {
    const li = document.createElement("li");
    li.textContent = "……还有 " + (paths.length - 200) + " 个";
    ul.appendChild(li);
  }
  parent.append(h, ul);
}

// A unified diff, each line a text node, added and removed lines marked.
function diffView(patch) {
  const pre = document.createElement("pre");
  pre.className = "undoDiff";
  for (const line of String(patch).split("\n")) {
    const span = document.createElement("span");
    if (line.startsWith("+") && !line.startsWith("+++")) span.className = "add";
    else if (line.startsWith("-") && !line.startsWith("---")) span.className = "del";
    else if (line.startsWith("@@")) span.className = "hunk";
    span.textContent = line + "\n";
    pre.appendChild(span);
  }
  return pre;
}

const CHANGE_STATUS = { added: "新建", deleted: "删除", modified: "修改", mode: "权限", type: "类型" };

async function showChanges(taskId) {
  const dlg = undoDialog("这次任务改动的文件");
  dlg.body.textContent = "正在读取…";
  let r;
  try {
    r = await local("/local/checkpoints/changes?task=" + encodeURIComponent(taskId));
  } catch (e) {
    dlg.body.textContent = "读不到改动：" + e.message;
    return;
  }
  dlg.body.textContent = "";
  const sum = document.createElement("div");
  sum.className = "undoSum";
  sum.textContent = "共 " + r.count + " 个文件，+" + r.additions + " −" + r.deletions;
  dlg.body.appendChild(sum);
  for (const f of Array.isArray(r.files) ? r.files : []) {
    const det = document.createElement("details");
    det.className = "undoFile";
    const s = document.createElement("summary");
    const tag = document.createElement("span");
    tag.className = "undoTag " + str(f.status);
    tag.textContent = CHANGE_STATUS[f.status] || str(f.status);
    s.append(tag, " " + str(f.path) + "  ", Object.assign(document.createElement("span"), {
      className: "undoCount", textContent: f.binary ? "二进制文件" : "+" + f.additions + " −" + f.deletions }));
    det.appendChild(s);
    if (f.patch) det.appendChild(diffView(f.patch));
    else det.append(f.cut ? "改动太大，这里不显示" : f.binary ? "二进制文件，不显示内容" : "只改了权限");
    dlg.body.appendChild(det);
  }
}

// Asks first: what the restore will bring back, delete and re-create, which files
// were changed since (they will be overwritten) and what cannot come back.
async function confirmRestore(to, pointText) {
  if (BUSY) {
    showAlert("任务还在跑，等它结束（或者先停止）再撤销");
    return;
  }
  const dlg = undoDialog("恢复到" + pointText);
  dlg.body.textContent = "正在比较…";
  let plan;
  try {
    plan = await post("/local/undo", { to, preview: true });
  } catch (e) {
    dlg.body.textContent = "没法撤销：" + e.message;
    return;
  }
  dlg.body.textContent = "";
  const head = document.createElement("div");
  head.className = "undoSum";
  head.textContent = "工作目录的文件会回到" + str(plan.point) + "的样子。";
  dlg.body.appendChild(head);
  const arr = (k) => (Array.isArray(plan[k]) ? plan[k].map(str) : []);
  const since = arr("changed_since");
  if (since.length) {
    const w = document.createElement("div");
    w.className = "undoWarn";
    w.textContent = "⚠ 这些文件在那之后又被改过（你自己或后来的任务），恢复会覆盖这些改动：";
    dlg.body.appendChild(w);
    pathList(dlg.body, "之后改过的文件", since, "since");
  }
  pathList(dlg.body, "恢复成原来的内容", arr("restored"), "restored");
  pathList(dlg.body, "删除（那时还没有）", arr("deleted"), "deleted");
  pathList(dlg.body, "重新创建（那时有，现在没了）", arr("recreated"), "recreated");
  const lost = (Array.isArray(plan.cannot_restore) ? plan.cannot_restore : []).map((x) => str(x.path) + "（" + sizeText(x.size) + "）");
  pathList(dlg.body, "太大、没有保存，无法恢复", lost, "lost");
  const total = arr("restored").length + arr("deleted").length + arr("recreated").length;
  if (!total) {
    const n = document.createElement("div");
    n.className = "dimText";
    n.textContent = "文件和那时一样，没有需要恢复的。";
    dlg.body.appendChild(n);
    return;
  }
  const go = document.createElement("button");
  go.className = "btn primary sm undoGo";
  go.textContent = "确定恢复";
  const cancel = document.createElement("button");
  cancel.className = "btn ghost sm";
  cancel.textContent = "取消";
  cancel.onclick = closeUndoDialog;
  go.onclick = async () => {
    go.disabled = true;
    go.textContent = "正在恢复…";
    try {
      const ev = await post("/local/undo", { to });
      closeUndoDialog();
      drawRestore(ev);
      refreshFiles();
      afterTask();   // the conversation grew by the note to the model
    } catch (e) {
      dlg.body.prepend(Object.assign(document.createElement("div"), { className: "undoWarn", textContent: "恢复失败：" + e.message }));
      go.disabled = false;
      go.textContent = "确定恢复";
    }
  };
  dlg.foot.append(cancel, go);
}

async function redo(restoreId) {
  if (BUSY) {
    showAlert("任务还在跑，等它结束（或者先停止）再重做");
    return;
  }
  try {
    const ev = await post("/local/redo", { restore: restoreId });
    drawRestore(ev);
    refreshFiles();
    afterTask();
  } catch (e) {
    showAlert("没法重做：" + e.message);
  }
}

// The account menu's line for the checkpoints: the space they use, and "清理".
async function fillCheckpointUsage() {
  const hint = $("mCheckpoints") && $("mCheckpoints").querySelector(".optHint");
  if (!hint) return;
  try {
    const u = await local("/local/checkpoints/usage");
    hint.textContent = u.available === false ? "这个版本不支持撤销" : "占用 " + sizeText(u.bytes) + " · 点此清理";
    $("mCheckpoints")._bytes = u.bytes;
  } catch (e) {
    hint.textContent = "读不到：" + e.message;
  }
}

async function cleanCheckpoints() {
  const bytes = $("mCheckpoints") ? $("mCheckpoints")._bytes : 0;
  if (!(await askConfirm("清理全部撤销记录（" + sizeText(bytes) + "）？", "清理后，之前的任务就不能再撤销了。", { ok: "清理", danger: true }))) return;
  try {
    const r = await post("/local/checkpoints/clean");
    showAlert("已清理，释放了 " + sizeText(r.freed) + "。");
  } catch (e) {
    showAlert("清理失败：" + e.message);
  }
}
