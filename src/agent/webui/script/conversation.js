// ---------------------------------------------------------------------------
// Conversation
//
// Owns the log of the open conversation: the welcome, messages, steps, tool cards and
// their states, live output, results, and the composer's send and stop; send() reads the
// run's event stream and onEvent() draws each event. Calls /local/run and /local/stop.

const EXAMPLES = [
  ["做个小工具", "写个脚本，把下载目录里的图片按拍摄日期分文件夹"],
  ["处理表格", "把这个 Excel 里的重复行去掉，导出成新文件"],
  ["做个网页", "做一个简单的待办清单网页，能添加和勾选"],
  ["画图", "把这份数据做成柱状图，存成图片"],
];

function renderWelcome() {
  const items = [];
  const ns = Array.isArray(INFO.skills) ? INFO.skills.length : 0;
  const nm = Array.isArray(INFO.mcp_active) ? INFO.mcp_active.length : 0;
  if (ns > 0) items.push("已装 " + ns + " 个技能");
  if (nm > 0) items.push(nm + " 个 MCP 服务");
  const nc = Array.isArray(INFO.mcp_checking) ? INFO.mcp_checking.length : 0;
  if (nc > 0) items.push("正在检测 " + nc + " 个 MCP 服务…");
  $("logWrap").innerHTML =
    '<div id="welcome"><h2>想做点什么？</h2><p class="wHint">' +
    "命令在这台电脑上执行，做出来的文件会出现在左边，点开就能看、能运行。<br>危险操作会先停下来问你。" +
    (items.length ? "（" + esc(items.join(" · ")) + "）" : "") +
    (INFO.mcp_error ? '<br><span class="errText">' + esc(str(INFO.mcp_error)) + "</span>" : "") +
    '</p><div class="examples">' +
    EXAMPLES.map((x, i) => '<button class="ex" data-i="' + i + '"><b>' + esc(x[0]) + "</b><span>" + esc(x[1]) + "</span></button>").join("") +
    "</div></div>";
  for (const b of $("logWrap").querySelectorAll(".ex")) {
    b.onclick = () => {
      $("input").value = EXAMPLES[+b.dataset.i][1];
      send();
    };
  }
}

function scrollLog() {
  const s = $("chatScroll");
  s.scrollTop = s.scrollHeight;
}

// A log that was scrolled to its end stays there when its area changes size (a
// narrower window, a taller composer, coming back from a file tab), so the newest
// entry is not left below the visible part. Only scrolling within an unchanged area
// decides whether the log is at its end: while the area changes size, the browser
// moves the position on its own (re-wrapped lines, clamping), which says nothing
// about where the user wants to be.
let LOG_PINNED = true;
let LOG_BOX = "";
const logBox = (s) => s.clientWidth + "x" + s.clientHeight;
$("chatScroll").addEventListener("scroll", () => {
  const s = $("chatScroll");
  if (s.clientHeight > 0 && logBox(s) === LOG_BOX) LOG_PINNED = s.scrollHeight - s.scrollTop - s.clientHeight < 8;
});
new ResizeObserver(() => {
  LOG_BOX = logBox($("chatScroll"));
  if (LOG_PINNED) scrollLog();
}).observe($("chatScroll"));

function appendLog(el) {
  $("logWrap").appendChild(el);
  scrollLog();
  return el;
}

// A message row; `html` must already be escaped. Returns the bubble.
function say(cls, html) {
  const row = document.createElement("div");
  row.className = "msg " + cls;
  const b = document.createElement("div");
  b.className = "bubble";
  b.innerHTML = html;
  row.appendChild(b);
  appendLog(row);
  return b;
}

// A note; its text is plain text. A symbol that leads it is drawn as its icon.
function step(text, cls = "") {
  const d = document.createElement("div");
  d.className = "step" + (cls ? " " + cls : "");
  const m = GLYPH_LEAD.exec(text);
  if (m) {
    d.append(m[1]);
    d.insertAdjacentHTML("beforeend", glyph(m[2]));
    d.append(text.slice(m[0].length));
  } else {
    d.textContent = text;
  }
  return appendLog(d);
}

function setRunning(on) {
  BUSY = on;
  const b = $("send");
  b.disabled = false;
  if (on) {
    b.className = "btn danger sm";
    b.innerHTML = ic("stop", 13) + " 停止";
  } else {
    b.className = "btn primary sm";
    b.innerHTML = "发送 " + ic("send", 14);
  }
}

function autoGrow() {
  const t = $("input");
  if (!t.offsetParent) return;   // hidden (other screen or a file tab): nothing to measure
  t.style.height = "auto";
  const h = t.scrollHeight;
  t.style.height = Math.min(h, 160) + "px";
  t.style.overflowY = h > 160 ? "auto" : "hidden";
}

// Reply text is Markdown, drawn by the file viewer's renderer into the bubble. While
// it streams, the part up to the last finished block is drawn once and kept; only the
// open block at its end is drawn again with each piece of text, so a long reply costs
// the same per event as a short one. A block is finished where a blank line is
// followed by a line that starts a new one (outside fenced code, not a list item and
// not indented, which could still belong to the block before).
function mdBubble(bubble) {
  bubble.classList.add("mdView", "reply");
  bubble.replaceChildren();
  const done = mk("div", "mdDone");
  const tail = mk("div", "mdTail");
  bubble.append(done, tail);
  return { done, tail, text: "", kept: 0, scan: 0, fence: null, blank: false };
}

function mdAppend(r, piece) {
  r.text += piece;
  const t = r.text;
  let cut = r.kept;
  // Only whole lines are looked at, each once.
  for (let nl = t.indexOf("\n", r.scan); nl >= 0; nl = t.indexOf("\n", r.scan)) {
    const line = t.slice(r.scan, nl);
    const start = r.scan;
    r.scan = nl + 1;
    if (r.fence) {
      if (r.fence.test(line)) r.fence = null;
      r.blank = false;
      continue;
    }
    const blank = !line.trim();
    if (!blank && r.blank && !/^[ \t]/.test(line) && !MD_LIST.test(line)) cut = start;
    const m = MD_FENCE.exec(line);
    if (m) r.fence = new RegExp("^ {0,3}" + (m[1][0] === "`" ? "`" : "~") + "{" + m[1].length + ",}[ \\t]*$");
    r.blank = blank;
  }
  if (cut > r.kept) {
    mdBlocksInto(r.done, t.slice(r.kept, cut));
    r.kept = cut;
  }
  r.tail.replaceChildren();
  mdBlocksInto(r.tail, t.slice(r.kept));
}

// Renders `text` into `parent`, with a copy button on each block of code.
function mdBlocksInto(parent, text) {
  const box = document.createDocumentFragment();
  mdBlocks(box, text.replace(/\r\n?/g, "\n").split("\n"));
  for (const pre of box.querySelectorAll("pre")) {
    const code = pre.textContent;
    const b = mk("button", "btn ghost xs copyBtn codeCopy");
    b.type = "button";
    b.innerHTML = ic("copy", 13) + " 复制";
    b.onclick = () => copyText(b, code);
    pre.prepend(b);
  }
  parent.append(box);
}

// The reply bubble that takes a turn's text: the one being written when nothing has
// been drawn below it since, else a new one at the end of the log. An empty bubble
// left behind (the typing dots before a tool card) goes.
function replyBubble(task) {
  const row = task.bubble && task.bubble.parentNode;
  if (row && row.isConnected && row === $("logWrap").lastElementChild && task.md) return task.bubble;
  dropEmptyBubble(task);
  task.bubble = say("ai", "");
  if (!task.replayed) task.bubble.classList.add("streaming");
  task.md = mdBubble(task.bubble);
  return task.bubble;
}

function dropEmptyBubble(task) {
  const b = task.bubble;
  if (b && !(task.md && task.md.text) && !b.querySelector(".errText, .hintText") && b.parentNode) b.parentNode.remove();
  if (b && task.md && task.md.text) b.classList.remove("streaming");
  task.bubble = null;
  task.md = null;
}

// A task's end with no reply text at all says so, at the end of the log.
function endBubble(task, html) {
  dropEmptyBubble(task);
  task.bubble = say("ai", html);
}

const TYPING = '<span class="typing"><i></i><i></i><i></i></span>';

async function send() {
  const inp = $("input");
  const text = inp.value.trim();
  if (!text || BUSY) return;
  setRunning(true);
  inp.value = "";
  autoGrow();
  if ($("welcome")) $("logWrap").innerHTML = "";
  say("user", esc(text).replace(/\n/g, "<br>"));
  const task = { prompt: text, bubble: say("ai", TYPING), md: null, text: "", failed: false, lastError: null, cards: [], stopped: false };
  task.bubble.classList.add("streaming");
  try {
    let r;
    try {
      r = await fetch("/local/run", { method: "POST", headers: headers(), body: JSON.stringify({ prompt: text }) });
    } catch (_) {
      throw new Error("连不上本地服务");
    }
    if (!r.ok) throw new Error(await failMessage(r));
    await readStream(r, task);
    if (!task.text && !task.failed) endBubble(task, '<span class="hintText">（没有输出）</span>');
  } catch (e) {
    if (!task.text) dropEmptyBubble(task);
    errorLine(task, str(e && e.message));
    task.failed = true;
    scrollLog();
  } finally {
    // A call whose result never came did not finish: the task was stopped, failed or
    // its stream broke off. Its card says so instead of pulsing on.
    showProgress(task, "");
    settleCards(task, task.stopped ? "stopped" : "failed");
    if (task.bubble) task.bubble.classList.remove("streaming");
    setRunning(false);
    inp.focus();
    afterTask();
  }
}

// The task stream is "data: {json}\n\n" blocks. Chunks can end anywhere, even
// inside a multi-byte character, so bytes are decoded incrementally and only
// text up to the last blank line is parsed; the rest waits for the next chunk.
async function readStream(r, task, handler) {
  if (!r.body) throw new Error("没有收到回复内容");
  const reader = r.body.getReader();
  const dec = new TextDecoder("utf-8");
  let pending = "";
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (_) {
      throw new Error("连接中断了");
    }
    if (chunk.done) break;
    pending += dec.decode(chunk.value, { stream: true });
    const blocks = pending.split("\n\n");
    pending = blocks.pop();
    for (const b of blocks) handleBlock(b, task, handler);
  }
  // A last block without its blank line is still complete once the stream ends.
  pending += dec.decode();
  if (pending.trim()) handleBlock(pending, task, handler);
}

function handleBlock(block, task, handler) {
  let b = block.startsWith("data: ") ? block.slice(6) : block;
  b = b.trim();
  if (!b) return;
  let ev;
  try { ev = JSON.parse(b); } catch (_) { return; }
  if (!ev || typeof ev !== "object") return;
  try { (handler || onEvent)(ev, task); } catch (err) { console.error(err); }
}

function onEvent(ev, task) {
  switch (ev.type) {
    case "text": {
      const piece = str(ev.text);
      if (!piece) break;
      task.text += piece;
      replyBubble(task);
      mdAppend(task.md, piece);
      if (LOG_PINNED) scrollLog();
      break;
    }
    case "tool":
      addTool(ev, task);
      break;
    case "tool_output":
      addToolOutput(ev);
      break;
    case "tool_result": {
      const card = TOOL_CARDS.get(callId(ev));
      addToolResult(ev);
      if (!task.replayed && !(card && READ_ONLY_TOOLS.includes(card._name))) treeSoon();
      break;
    }
    case "progress":
      showProgress(task, ev.message == null ? "" : str(ev.message));
      break;
    case "tool_progress":
      showToolProgress(ev);
      break;
    case "approval_request":
      askApproval(ev, task);
      break;
    case "stopped": {
      // Only a command that was still running was ended with the task.
      const cmd = pendingCards(task).some((c) => c._name === "run_command");
      task.stopped = true;
      settleCards(task, "stopped");
      step(cmd ? "⏹ 已停止（正在跑的命令也一并终止了）" : "⏹ 已停止", "note");
      break;
    }
    case "done": {
      if (isNum(ev.credits_left) && ev.credits_left >= 0) $("bal").textContent = "积分 " + ev.credits_left;
      const spent = ev.credits_spent;
      if (spent != null && spent !== "" && Number(spent) !== 0) step("—— 消耗 " + str(spent) + " 积分", "note");
      refreshFiles();
      break;
    }
    case "error": {
      const m = ev.message == null || ev.message === "" ? "未知错误" : str(ev.message);
      // A failure the control plane reported reaches the page twice: forwarded as it
      // happens, then once more as the task's own end. One note says it.
      if (m !== task.lastError) errorLine(task, m);
      task.lastError = m;
      if (!task.text && !task.failed) {
        // The error's line says it all: the empty reply bubble goes.
        dropEmptyBubble(task);
        task.failed = true;
        scrollLog();
      }
      break;
    }
    case "checkpoint":
      onCheckpoint(ev, task);
      break;
    case "changes":
      onChanges(ev);
      break;
    case "checkpoint_note":
      onCheckpointNote(ev);
      break;
    case "process_started":
    case "process_ended":
      onProcessEvent(ev, task);
      break;
    default:
      break;   // "warn" and anything new are not shown
  }
}

// Calls that cannot change files; after any other the tree is read again, once the
// calls that finish close together are through.
const READ_ONLY_TOOLS = ["read_file", "list_files", "read_skill", "process_output"];
let TREE_SOON = null;
function treeSoon() {
  clearTimeout(TREE_SOON);
  TREE_SOON = setTimeout(refreshFiles, 300);
}

// One line per failure; in the window that sent the task, with "重试", which sends the
// same prompt again.
function errorLine(task, message) {
  const d = step("✗ " + message, "note err");
  if (task.replayed || !task.prompt) return d;
  const b = document.createElement("button");
  b.className = "linkBtn retryBtn";
  b.textContent = "重试";
  b.onclick = () => {
    if (BUSY) return;
    $("input").value = task.prompt;
    send();
  };
  d.append(" ", b);
  return d;
}

// Tool name -> [title, prefix, icon].
const TOOL_LABEL = {
  run_command: ["执行命令", "$", "term"],
  write_file: ["写入文件", "", "pen"],
  read_file: ["读取文件", "", "eye"],
  list_files: ["查看目录", "", "list"],
  delete_file: ["删除", "", "trash"],
  edit_file: ["修改文件", "", "pen"],
  read_skill: ["读取技能", "", "zap"],
  start_process: ["后台运行", "$", "term"],
  process_output: ["查看进程输出", "", "eye"],
  stop_process: ["停止进程", "", "stop"],
};

// An MCP tool is named "mcp__{server}__{tool}"; its card is titled with both.
function toolLabel(name) {
  if (Object.prototype.hasOwnProperty.call(TOOL_LABEL, name)) return TOOL_LABEL[name];
  if (name.startsWith("mcp__")) {
    const [server, ...tool] = name.slice(5).split("__");
    if (server && tool.length) return [server + " · " + tool.join("__"), "", "plug"];
  }
  return ["调用工具", "", "plug"];
}

// Arguments as one "name：value" line each; text as it is, anything else as JSON.
function argLines(a) {
  const keys = Object.keys(a);
  if (!keys.length) return "（没有参数）";
  return keys.map((k) => k + "：" + (typeof a[k] === "string" ? a[k] : JSON.stringify(a[k]))).join("\n");
}

function toolMeta(name, args, label) {
  const a = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  if (name === "edit_file") {
    const counts = /（−\d+ \+\d+ 行）$/.exec(str(label));
    return str(a.path) + (counts ? "\u3000" + counts[0] : "");
  }
  if (name === "run_command" || name === "start_process") return str(a.cmd);
  if (name === "process_output" || name === "stop_process") return str(a.id);
  if (name === "write_file") return str(a.path) + "\u3000" + "（" + chars(str(a.content)).length + " 字符）";
  if (name === "read_skill") return str(a.name);
  if (name.startsWith("mcp__")) return argLines(a);
  const p = str(a.path);
  return p ? p : JSON.stringify(a);
}

function callId(ev) {
  return ev.call_id == null ? "" : str(ev.call_id);
}

// A card's state: running (pulsing) from its event on; waiting while its approval is
// open; then done, or failed, denied or stopped, each said in words on the card.
const CARD_STATES = ["running", "waiting", "done", "failed", "denied", "stopped"];
const CARD_STATE_TEXT = { waiting: "等待确认", failed: "失败", denied: "已拒绝", stopped: "已停止" };
const DENIED_OUTPUT = /^用户拒绝了这一步/;
const FAILED_OUTPUT = /^(执行失败：|MCP 调用失败：|命令超时|审批流程出错|未知工具：|退出码 -?[1-9])/;

function setCardState(card, state) {
  card.classList.remove(...CARD_STATES);
  card.classList.add(state);
  const chip = card.querySelector(".toolState");
  chip.textContent = CARD_STATE_TEXT[state] || "";
  chip.classList.toggle("hidden", !CARD_STATE_TEXT[state]);
}

const isPending = (c) => c.classList.contains("running") || c.classList.contains("waiting");
const pendingCards = (task) => task.cards.filter(isPending);

// The task's calls without a result will not get one: their cards take the task's end
// as their state, and a later result cannot land in them.
function settleCards(task, state) {
  for (const c of pendingCards(task)) {
    setCardState(c, state);
    for (const [k, v] of TOOL_CARDS) if (v === c) TOOL_CARDS.delete(k);
  }
}

function addTool(ev, task) {
  const name = str(ev.name);
  const args = ev.args && typeof ev.args === "object" ? ev.args : {};
  const [title, prefix, icon] = toolLabel(name);
  const body = toolMeta(name, args, ev.label);
  const shown = prefix ? prefix + " " + body : body;
  const danger = ev.level === "danger";
  const card = document.createElement("div");
  card.className = "tool running" + (danger ? " danger" : "");
  card.innerHTML =
    '<div class="toolHead"><span class="toolIcon">' + ic(danger ? "alert" : icon) + "</span>" +
    '<span class="toolTitle">' + esc(title) + '</span><span class="grow"></span>' +
    '<span class="toolState hidden"></span>' +
    '<button class="btn ghost xs copyBtn">' + ic("copy", 13) + " 复制</button></div>" +
    '<div class="toolBody"></div>';
  card.querySelector(".toolBody").textContent = shown;
  const btn = card.querySelector(".copyBtn");
  btn.onclick = () => copyText(btn, shown);
  card._name = name;
  card._args = args;
  card.dataset.call = callId(ev);
  // The typing dots of a turn that went straight to its calls make way for them.
  if (task && task.bubble && !(task.md && task.md.text)) dropEmptyBubble(task);
  card._callId = callId(ev);
  appendLog(card);
  TOOL_CARDS.set(callId(ev), card);
  if (task) task.cards.push(card);
}

// A long MCP call reports how far it got; the latest report stands on its card.
function showToolProgress(ev) {
  const card = TOOL_CARDS.get(callId(ev));
  if (!card || !isPending(card)) return;
  let line = card.querySelector(".toolProgress");
  if (!line) {
    line = document.createElement("div");
    line.className = "toolProgress";
    card.appendChild(line);
  }
  const num = (v) => (typeof v === "number" && isFinite(v) ? String(v) : "");
  const done = num(ev.progress), total = num(ev.total);
  const msg = str(ev.message);
  line.textContent = "进度 " + (total ? done + "/" + total : done) + (msg ? " · " + msg : "");
}

async function copyText(btn, text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (_) {
    showAlert("复制失败，手动选中吧");
    return;
  }
  btn.textContent = "已复制";
  clearTimeout(btn._restore);
  btn._restore = setTimeout(() => { btn.innerHTML = ic("copy", 13) + " 复制"; }, 1200);
}

// Live output keeps only its latest part on screen, so a flood cannot slow the page.
const LIVE_KEEP = 60000;

// Appends `parts` ([{stream, text}]) to a live output box, stderr marked, trimming its
// oldest text past LIVE_KEEP characters and following the end unless the user has
// scrolled up to read.
function appendLive(box, parts, skipped) {
  const follow = box.scrollHeight - box.scrollTop - box.clientHeight < 24;
  if (skipped > 0) box.append("\n…（略过 " + sizeText(skipped) + "）…\n");
  for (const p of Array.isArray(parts) ? parts : []) {
    const t = str(p && p.text);
    if (!t) continue;
    if (p.stream === "stderr") {
      const span = document.createElement("span");
      span.className = "err";
      span.textContent = t;
      box.appendChild(span);
    } else {
      box.append(t);
    }
  }
  box._len = (box._len || 0) + parts.reduce((n, p) => n + str(p && p.text).length, 0);
  while (box._len > LIVE_KEEP && box.firstChild) {
    box._len -= (box.firstChild.textContent || "").length;
    box.removeChild(box.firstChild);
  }
  if (follow) box.scrollTop = box.scrollHeight;
}

// What was cut of a stream longer than the result keeps, in words.
function cutNote(summary) {
  const cut = Array.isArray(summary && summary.cut) ? summary.cut : [];
  const sizes = (summary && summary.sizes) || {};
  const names = { stdout: "输出", stderr: "错误输出" };
  return cut.filter((k) => names[k]).map((k) => names[k] + "共 " + sizeText(sizes[k]) + "，只保留了前 24000 字").join("；");
}

function addToolOutput(ev) {
  const card = TOOL_CARDS.get(callId(ev));
  if (!card) return;
  if (ev.done === true) {
    card._cut = cutNote(ev);
    return;
  }
  let box = card.querySelector(".toolLive");
  if (!box) {
    box = document.createElement("div");
    box.className = "toolLive";
    card.appendChild(box);
  }
  const near = nearBottom();
  appendLive(box, ev.parts, Number(ev.skipped) || 0);
  if (near) scrollLog();
}

function nearBottom() {
  const s = $("chatScroll");
  return s.scrollHeight - s.scrollTop - s.clientHeight < 80;
}

// The one notice of what the task waits for before its first request; an empty
// message removes it.
function showProgress(task, message) {
  if (!message) {
    if (task.progress) task.progress.remove();
    task.progress = null;
    return;
  }
  if (!task.progress) task.progress = step("", "note waitNote");
  task.progress.textContent = message;
  scrollLog();
}

const OUTPUT_FOLD = 900;
const BAD_OUTPUT = /退出码 [1-9]|错误|失败|Error|Traceback/;

function addToolResult(ev) {
  const id = callId(ev);
  let card = TOOL_CARDS.get(id);
  if (!card) {
    const running = $("logWrap").querySelectorAll(".tool.running, .tool.waiting");
    card = running.length ? running[running.length - 1] : null;
  }
  TOOL_CARDS.delete(id);
  if (!card) return;
  const live = card.querySelector(".toolLive");
  if (live) live.remove();
  const out = str(ev.output);
  // A refusal after an unanswered question is the approval running out.
  if (card.classList.contains("denied") || (card.classList.contains("waiting") && DENIED_OUTPUT.test(out))) {
    setCardState(card, "denied");
  } else {
    setCardState(card, FAILED_OUTPUT.test(out) ? "failed" : "done");
  }
  const box = document.createElement("div");
  box.className = "toolOut" + (BAD_OUTPUT.test(out) ? " bad" : "");
  const cs = chars(out);
  card.appendChild(box);
  if (cs.length <= OUTPUT_FOLD) {
    box.textContent = out;
  } else {
    const short = cs.slice(0, OUTPUT_FOLD).join("") + "…";
    const foldText = "展开全部（共 " + cs.length + " 字符）";
    let open = false;
    box.textContent = short;
    const more = document.createElement("div");
    more.className = "more";
    const link = document.createElement("button");
    link.className = "linkBtn";
    link.textContent = foldText;
    link.onclick = () => {
      open = !open;
      box.textContent = open ? out : short;
      link.textContent = open ? "收起" : foldText;
    };
    more.appendChild(link);
    card.appendChild(more);
  }
  if (card._cut) {
    const note = document.createElement("div");
    note.className = "toolNote";
    note.textContent = card._cut;
    card.appendChild(note);
  }
  if (ev.change && typeof ev.change === "object") addChangeLink(card, ev.change);
  offerOutside(card, out);
  scrollLog();
}

// "查看改动" under a call that changed files: the change as it was made, kept with the
// result (and in the conversation's record), not the file as it looks now.
function addChangeLink(card, change) {
  const more = document.createElement("div");
  more.className = "toolChg";
  const link = document.createElement("button");
  link.className = "linkBtn chgLink";
  link.textContent = "查看改动";
  let view = null;
  link.onclick = () => {
    if (!view) {
      view = changeView(change);
      card.appendChild(view);
    } else {
      view.classList.toggle("hidden");
    }
    link.textContent = view.classList.contains("hidden") ? "查看改动" : "收起改动";
  };
  more.appendChild(link);
  card.appendChild(more);
}

async function stopRun() {
  const b = $("send");
  b.disabled = true;
  b.textContent = "正在停止…";
  try {
    await post("/local/stop");
  } catch (e) {
    showAlert("停止失败：" + e.message);
  }
}

