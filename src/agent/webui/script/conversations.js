// ---------------------------------------------------------------------------
// Conversations: the open one, the list of past ones, and how a saved one is drawn
//
// The bridge keeps every conversation with a log of what this page was shown of it:
// the prompts, the task events as they arrived, the answers to approval questions and
// the end of each task. Drawing a saved conversation plays that log through the same
// handlers that drew it live, minus what only made sense at the time (balance,
// file tree, approval buttons).
//
// Owns CONV (the open conversation's id, title and size), the size tag and the
// suggestion to start anew, replaying a saved log, and the history popup with its search,
// rename and delete. Calls /local/conversations (the list) and its routes current, new,
// open, rename, delete and size_hint.

let CONV = { id: "", title: "", size: 0, hint: 200 };
let CONV_SEQ = 0;        // newest list load; older replies are dropped
let CONV_SHOWN = 0;      // rows of the list drawn so far
let CONV_SUGGESTED = false;
let CONV_OPENING = false; // a saved conversation is being opened

function timeText(ms) {
  if (!isNum(ms) || ms <= 0) return "";
  const d = new Date(ms), now = new Date();
  const hm = String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  if (d.toDateString() === now.toDateString()) return "今天 " + hm;
  const y = new Date(now); y.setDate(now.getDate() - 1);
  if (d.toDateString() === y.toDateString()) return "昨天 " + hm;
  const md = (d.getMonth() + 1) + "月" + d.getDate() + "日";
  return d.getFullYear() === now.getFullYear() ? md + " " + hm : d.getFullYear() + "年" + md;
}

// The header and the size tag follow the open conversation.
function setConversationMeta(v) {
  CONV.id = str(v.id);
  CONV.title = str(v.title);
  CONV.size = isNum(v.size) ? v.size : 0;
  if (isNum(v.size_hint_kb) && v.size_hint_kb > 0) CONV.hint = v.size_hint_kb;
  const h = $("histBtn");
  h.innerHTML = ic("history") + '<span class="lbl"></span>';
  h.querySelector(".lbl").textContent = " " + (CONV.title || "历史对话");
  h.title = CONV.title ? "当前对话：" + CONV.title + "（点开看历史对话）" : "历史对话";
  h.setAttribute("aria-label", CONV.title ? "历史对话，当前：" + CONV.title : "历史对话");
  const t = $("sizeTag");
  const over = CONV.size > CONV.hint * 1024;
  t.classList.toggle("hidden", CONV.size <= 0);
  t.classList.toggle("over", over);
  t.textContent = "对话 " + sizeText(CONV.size);
  t.title = "每一轮都会把整段对话发给模型，现在是 " + sizeText(CONV.size) + "。超过 " + CONV.hint +
    " KB 时提醒开新对话；点这里改。";
}

async function loadConversation() {
  let v;
  try {
    v = await local("/local/conversations/current");
  } catch (_) {
    renderWelcome();
    return;
  }
  showConversation(v);
}

// Draws a conversation the bridge sent: the welcome view when it is empty. A task that
// runs on in it (started by another window, or by this page before a reload) is
// followed live.
function showConversation(v) {
  if (v.running === true && !BUSY) {
    followTask();
    return;
  }
  drawConversation(v);
}

// Draws `v`; gives its last task when that has not ended (it runs on).
function drawConversation(v) {
  setConversationMeta(v);
  CONV_SUGGESTED = CONV.size > CONV.hint * 1024;
  const entries = Array.isArray(v.entries) ? v.entries.filter((e) => e && typeof e === "object") : [];
  TOOL_CARDS.clear();
  if (!entries.length) {
    renderWelcome();
    return null;
  }
  $("logWrap").innerHTML = "";
  const open = replay(entries);
  // A task without its end that is not running was cut off when the app stopped.
  if (open && v.running !== true) endReplayed(open);
  scrollLog();
  return v.running === true ? open : null;
}

// Follows the running task: the bridge first sends the conversation as it stands, then
// each entry recorded after it, up to the task's end. Its questions can be answered and
// "停止" stops it, as in the window that started it.
async function followTask() {
  if (BUSY) return;
  setRunning(true);
  let task = null;
  const handler = (e) => {
    const type = str(e.type);
    if (type === "snapshot") {
      task = drawConversation(e);
      if (task) liveAgain(task);
    } else if (type === "user") {
      if (task) endReplayed(task);
      if ($("welcome")) $("logWrap").innerHTML = "";
      say("user", esc(str(e.text)).replace(/\n/g, "<br>"));
      task = { bubble: say("ai", TYPING), md: null, text: "", failed: false, lastError: null, cards: [], stopped: false, asked: new Map() };
      task.bubble.classList.add("streaming");
    } else if (!task) {
      return;
    } else if (type === "end") {
      if (!task.text && !task.failed) endBubble(task, '<span class="hintText">（没有输出）</span>');
    } else if (type === "approval_answer") {
      const a = task.asked.get(str(e.approval_id));
      if (a && !a.card._answered) {
        a.card._answered = true;
        for (const b of a.card.querySelectorAll(".apBtns button")) b.disabled = true;
        replayAnswer(e, task);
      }
    } else {
      onEvent(e, task);
    }
  };
  try {
    let r;
    try {
      r = await fetch("/local/follow", { method: "POST", headers: headers(), body: "{}" });
    } catch (_) {
      throw new Error("连不上本地服务");
    }
    if (!r.ok) throw new Error(await failMessage(r));
    await readStream(r, null, handler);
  } catch (e) {
    step("✗ " + str(e && e.message), "note err");
  } finally {
    if (task) {
      showProgress(task, "");
      settleCards(task, task.stopped ? "stopped" : "failed");
      if (task.bubble) task.bubble.classList.remove("streaming");
    }
    setRunning(false);
    afterTask();
  }
}

// A replayed task that runs on is drawn as a live one from here: the typing dots when
// it has no text yet, and its unanswered questions with their buttons.
function liveAgain(task) {
  task.replayed = false;
  if (!task.text) endBubble(task, TYPING);
  if (task.bubble) task.bubble.classList.add("streaming");
  for (const [id, a] of [...task.asked]) {
    if (a.answered) continue;
    task.asked.delete(id);
    if (a.tool) a.tool._asked = false;
    const at = a.card.previousElementSibling;
    a.card.remove();
    askApproval(a.ev, task);
    // The question stays where it was asked.
    const now = task.asked.get(id);
    if (now && at && !a.tool) at.after(now.card);
  }
  scrollLog();
}

// Plays saved entries into the log; gives the last task when it has not ended.
function replay(entries) {
  let task = null;
  for (const e of entries) {
    const type = str(e.type);
    if (type === "user") {
      if (task) endReplayed(task);
      say("user", esc(str(e.text)).replace(/\n/g, "<br>"));
      task = { bubble: null, md: null, replayed: true, text: "", failed: false, lastError: null, cards: [], stopped: false, asked: new Map() };
      continue;
    }
    // A run outside the sandbox that the user asked for after the task.
    if (type === "note") {
      showOutsideNote(e);
      continue;
    }
    if (type === "restore") {
      drawRestore(e);
      continue;
    }
    if (!task) continue;
    try {
      if (type === "end") {
        endReplayed(task);
        task = null;
      } else if (type === "approval_request") {
        replayApproval(e, task);
      } else if (type === "approval_answer") {
        replayAnswer(e, task);
      } else if (type === "done") {
        const spent = e.credits_spent;
        if (spent != null && spent !== "" && Number(spent) !== 0) step("—— 消耗 " + str(spent) + " 积分", "note");
      } else {
        onEvent(e, task);
      }
    } catch (err) {
      console.error(err);
    }
  }
  return task;
}

// A task drawn to its end; one that has no end in the log was cut off when the app
// stopped, and its open calls say it was stopped.
function endReplayed(task) {
  if (!task.text && !task.failed) endBubble(task, '<span class="hintText">（没有输出）</span>');
  settleCards(task, "stopped");
}

function replayApproval(ev, task) {
  const danger = ev.level === "danger";
  const tool = cardForApproval(ev, task);
  const card = document.createElement("div");
  card.className = "approval" + (danger ? " danger" : "");
  card.innerHTML = '<div class="apHead">' + (danger ? glyph("⚠") + " 危险操作，请仔细看" : "需要你确认") + "</div>" +
    '<div class="apCmd"><span class="apText"></span></div>';
  card.querySelector(".apText").textContent = str(ev.label) || str(ev.name);
  if (ev.change && typeof ev.change === "object") card.appendChild(changeView(ev.change));
  if (tool) {
    tool._asked = true;
    setCardState(tool, "waiting");
    tool.after(card);
  } else {
    appendLog(card);
  }
  task.asked.set(str(ev.approval_id), { card, tool, ev });
}

function replayAnswer(ev, task) {
  const a = task.asked.get(str(ev.approval_id));
  if (!a) return;
  a.answered = true;
  const d = str(ev.decision);
  const allowed = d === "allow" || d === "session";
  const text = allowed ? DECISION_NOTE[d] : d === "timeout" ? "  ✗ 没有及时回答，已按不允许处理" : DECISION_NOTE.deny;
  noteAfter(a.card, text);
  if (a.tool && a.tool.classList.contains("waiting")) setCardState(a.tool, allowed ? "running" : "denied");
}

// After each task: the list's figures changed, and a conversation that has grown past
// the size the user set gets one suggestion to start a new one.
async function afterTask() {
  let v;
  try { v = await local("/local/conversations/current"); } catch (_) { return; }
  if (str(v.id) !== CONV.id && CONV.id) return;
  setConversationMeta(v);
  if (CONV.size > CONV.hint * 1024 && !CONV_SUGGESTED) {
    CONV_SUGGESTED = true;
    const d = step("💡 这段对话已经有 " + sizeText(CONV.size) + " 了，每一轮都会整段发给模型，会越来越慢、越来越费积分。" +
      "要做别的事，开个新对话更好；接着聊也没问题，什么都不会被删掉。", "note sizeHint");
    const b = document.createElement("button");
    b.className = "linkBtn";
    b.textContent = " 开新对话";
    b.onclick = newConversation;
    d.appendChild(b);
    scrollLog();
  }
}

async function newConversation() {
  hidePopups();
  let v;
  try {
    v = await post("/local/conversations/new");
  } catch (e) {
    showAlert("开不了新对话：" + e.message);
    return;
  }
  showConversation(v);
  activate("chat");
  $("input").focus();
}

// A long conversation takes a while to read; the list says how far the bridge is
// meanwhile, and a second click waits for the first.
async function openConversation(id) {
  if (CONV_OPENING) return;
  CONV_OPENING = true;
  const note = $("convNote");
  note.textContent = "正在打开对话…";
  let v;
  try {
    v = await withProgress("conversation_open", note, () => post("/local/conversations/open", { id }));
  } catch (e) {
    showAlert("打不开这个对话：" + e.message);
    return;
  } finally {
    CONV_OPENING = false;
    note.textContent = "";
  }
  hidePopups();
  showConversation(v);
  activate("chat");
}

async function renameConversation(id, title) {
  const a = await askText("给这个对话起个名字", title, { ok: "改名" });
  if (a == null || !a.trim()) return;
  try {
    const r = await post("/local/conversations/rename", { id, title: a.trim() });
    if (id === CONV.id) setConversationMeta({ ...CONV, size_hint_kb: CONV.hint, title: str(r.title) });
  } catch (e) {
    showAlert("改不了名字：" + e.message);
  }
  loadConversationList(false);
}

async function deleteConversation(id, title) {
  if (!(await askConfirm("删除对话「" + title + "」？", "删除后就找不回来了。", { ok: "删除", danger: true }))) return;
  let v;
  try {
    v = await post("/local/conversations/delete", { id });
  } catch (e) {
    showAlert("删不了：" + e.message);
    return;
  }
  if (id === CONV.id || str(v.id) !== CONV.id) showConversation(v);
  loadConversationList(false);
}

function openConversationPanel() {
  const p = $("convPanel");
  if (!p.classList.contains("hidden")) { p.classList.add("hidden"); return; }
  $("convSearch").value = "";
  $("convList").innerHTML = '<div class="convEmpty">正在读取…</div>';
  openPopup("convPanel", $("histBtn"));
  loadConversationList(false);
  $("convSearch").focus();
}

// The first page of the list, or the next one (`more`); a search shows what it finds.
async function loadConversationList(more) {
  const seq = ++CONV_SEQ;
  const q = $("convSearch").value.trim();
  const offset = more ? CONV_SHOWN : 0;
  let r;
  try {
    r = await local("/local/conversations?limit=100&offset=" + offset + (q ? "&q=" + encodeURIComponent(q) : ""));
  } catch (e) {
    if (seq === CONV_SEQ) $("convList").innerHTML = '<div class="convEmpty">' + esc("读不到对话列表：" + e.message) + "</div>";
    return;
  }
  if (seq !== CONV_SEQ) return;
  const rows = Array.isArray(r.conversations) ? r.conversations.filter((c) => c && typeof c === "object") : [];
  const list = $("convList");
  if (!more) { list.innerHTML = ""; CONV_SHOWN = 0; }
  const old = $("convMore");
  if (old) old.remove();
  if (!rows.length && !more) {
    list.innerHTML = '<div class="convEmpty">' + (q ? "没有找到包含「" + esc(q) + "」的对话。" : "还没有保存的对话。") + "</div>";
    return;
  }
  for (const c of rows) list.appendChild(conversationRow(c));
  CONV_SHOWN += rows.length;
  const total = isNum(r.total) ? r.total : CONV_SHOWN;
  if (CONV_SHOWN < total && !q) {
    const b = document.createElement("button");
    b.id = "convMore";
    b.className = "btn ghost xs";
    b.textContent = "显示更多（还有 " + (total - CONV_SHOWN) + " 个）";
    b.onclick = () => loadConversationList(true);
    list.appendChild(b);
  }
  alignPopup($("convPanel"));
}

function conversationRow(c) {
  const id = str(c.id), title = str(c.title) || "（没有标题）";
  const row = document.createElement("div");
  row.className = "conv" + (c.current === true ? " cur" : "") + (c.damaged === true ? " damaged" : "");
  row.dataset.id = id;
  row.innerHTML = '<div class="convMain"><div class="convTitle"></div><div class="convMeta"></div></div>' +
    '<button class="btn ghost xs convRename">改名</button><button class="btn ghost xs convDel">删除</button>';
  const t = row.querySelector(".convTitle");
  t.textContent = title;
  t.title = title;
  if (c.damaged === true) t.insertAdjacentHTML("beforeend", '<span class="badge high">已损坏</span>');
  row.querySelector(".convMeta").textContent = [timeText(c.updated), sizeText(c.size)].filter(Boolean).join(" · ");
  if (c.snippet) {
    const s = document.createElement("div");
    s.className = "convSnip";
    s.textContent = "…" + str(c.snippet) + "…";
    row.querySelector(".convMain").appendChild(s);
  }
  row.onclick = (e) => {
    if (e.target.closest(".convRename")) renameConversation(id, title);
    else if (e.target.closest(".convDel")) deleteConversation(id, title);
    else if (id !== CONV.id) openConversation(id);
    else hidePopups();
  };
  return row;
}

async function changeSizeHint() {
  const a = await askText("对话超过多大（KB）时提醒你开新对话？", String(CONV.hint), { placeholder: "比如 200" });
  if (a == null || !a.trim()) return;
  try {
    const r = await post("/local/conversations/size_hint", { kb: a.trim() });
    CONV_SUGGESTED = false;
    setConversationMeta({ ...CONV, size_hint_kb: r.size_hint_kb });
  } catch (e) {
    showAlert("设置失败：" + e.message);
  }
}

