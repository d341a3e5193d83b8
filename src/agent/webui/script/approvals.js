// ---------------------------------------------------------------------------
// Approvals and approval mode
//
// Owns the approval cards (asking, answering, the notes left after an answer) and the
// approval mode: the chip, the auto-mode bar and the mode popup. Calls /local/approve and
// /local/mode.

const RISK_TEXT = { none: "最安全", low: "较安全", high: "有风险" };
const DECISION_NOTE = {
  deny: "  ✗ 已拒绝",
  session: "  ✓ 已允许（本任务内同类操作不再询问）",
  allow: "  ✓ 已允许",
};

// The tool card an approval request is about. The calls of a turn are announced
// together and then run one after another in that order, each asking before it runs,
// so the request belongs to the first card of the task that has no result and no
// question yet, matched by name and, when the request carries them, its arguments.
function cardForApproval(ev, task) {
  if (!task) return null;
  const name = str(ev.name);
  const open = pendingCards(task).filter((c) => !c._asked && c._name === name);
  if (ev.args && typeof ev.args === "object") {
    const want = JSON.stringify(ev.args);
    const same = open.find((c) => JSON.stringify(c._args) === want);
    if (same) return same;
  }
  return open[0] || null;
}

// Arguments in the one-line form of the request's label: ", " between members and
// ": " after keys, so that an expanded label continues the cut one.
function jsonLine(v) {
  if (Array.isArray(v)) return "[" + v.map(jsonLine).join(", ") + "]";
  if (v && typeof v === "object") {
    return "{" + Object.keys(v).map((k) => JSON.stringify(k) + ": " + jsonLine(v[k])).join(", ") + "}";
  }
  const j = JSON.stringify(v);
  return j === undefined ? "null" : j;
}

const LABEL_CMD_CUT = 160;   // the bridge keeps this many characters of a command in a label
const LABEL_JSON_CUT = 120;  // and this many of arguments written as JSON

// What the call will do in full, when its label shows only the start of it:
// { full, n } with n the length in characters of the part that was cut; else null.
function uncutLabel(name, label, args) {
  if (!args || typeof args !== "object" || Array.isArray(args)) return null;
  if (name === "run_command" || name === "start_process") {
    const cmd = chars(str(args.cmd));
    if (cmd.length <= LABEL_CMD_CUT) return null;
    return { full: (name === "start_process" ? "后台运行 $ " : "$ ") + cmd.join(""), n: cmd.length };
  }
  if (["read_file", "list_files", "delete_file", "read_skill", "write_file", "edit_file"].includes(name)) return null;
  const json = chars(jsonLine(args));
  const lab = chars(label);
  if (json.length <= LABEL_JSON_CUT || lab.length < LABEL_JSON_CUT) return null;
  return { full: lab.slice(0, lab.length - LABEL_JSON_CUT).join("") + json.join(""), n: json.length };
}

function askApproval(ev, task) {
  const danger = ev.level === "danger";
  const name = str(ev.name);
  const line = str(ev.label) || name;
  const tool = cardForApproval(ev, task);
  const args = ev.args && typeof ev.args === "object" ? ev.args : tool ? tool._args : null;
  const uncut = uncutLabel(name, line, args);
  const card = document.createElement("div");
  card.className = "approval" + (danger ? " danger" : "");
  card.innerHTML =
    '<div class="apHead">' + (danger ? glyph("⚠") + " 危险操作，请仔细看" : "需要你确认") + "</div>" +
    '<div class="apCmd"><span class="apText"></span></div>' +
    '<div class="apBtns">' +
    '<button class="btn danger sm" data-d="deny">不允许</button>' +
    '<button class="btn primary sm" data-d="allow">允许这一次</button>' +
    (ev.allow_session === true ? '<button class="btn ghost sm" data-d="session">本任务内都允许</button>' : "") +
    "</div>";
  const text = card.querySelector(".apText");
  text.textContent = line;
  const buttons = Array.from(card.querySelectorAll(".apBtns button"));
  let answered = false;
  // A change to files shows itself before it may be allowed. Like a cut command, a
  // diff whose tail is folded must be opened once before allowing; refusing never waits.
  if (ev.change && typeof ev.change === "object") {
    const allows = buttons.filter((b) => b.dataset.d !== "deny");
    const view = changeView(ev.change, () => {
      if (!answered) for (const b of allows) { b.disabled = false; b.title = ""; }
    });
    if (view.folded) for (const b of allows) { b.disabled = true; b.title = "先展开，看完整改动"; }
    card.insertBefore(view, card.querySelector(".apBtns"));
  }
  if (uncut) {
    // The label holds only the start of what would run. Allowing waits until the
    // whole of it has been on the card once; refusing never waits.
    const foldText = "…（共 " + uncut.n + " 字符，展开查看全部）";
    const allows = buttons.filter((b) => b.dataset.d !== "deny");
    for (const b of allows) { b.disabled = true; b.title = "先展开，看完整内容"; }
    const link = document.createElement("button");
    link.className = "linkBtn apMore";
    link.textContent = foldText;
    let open = false;
    link.onclick = () => {
      open = !open;
      text.textContent = open ? uncut.full : line;
      link.textContent = open ? "收起" : foldText;
      card.querySelector(".apCmd").classList.toggle("open", open);
      if (open && !answered) for (const b of allows) { b.disabled = false; b.title = ""; }
    };
    card.querySelector(".apCmd").appendChild(link);
  }
  // A window that follows the task from elsewhere learns of answers given in another.
  if (task && task.asked) task.asked.set(str(ev.approval_id), { card, tool, ev });
  for (const b of buttons) {
    b.onclick = async () => {
      answered = true;
      card._answered = true;
      for (const x of buttons) x.disabled = true;
      const d = b.dataset.d;
      try {
        await post("/local/approve", { approval_id: str(ev.approval_id), decision: d });
        if (tool && tool.classList.contains("waiting")) setCardState(tool, d === "deny" ? "denied" : "running");
        noteAfter(card, DECISION_NOTE[d]);
      } catch (e) {
        noteAfter(card, "  处理失败：" + e.message);
      }
    };
  }
  if (tool) {
    tool._asked = true;
    setCardState(tool, "waiting");
    tool.after(card);
    scrollLog();
    // Later cards of the turn may push the question above the visible part.
    const s = $("chatScroll");
    const top = card.getBoundingClientRect().top - s.getBoundingClientRect().top;
    if (top < 0) s.scrollTop += top - 8;
  } else {
    appendLog(card);
  }
}

// The answer's note goes right below its card: the task goes on as soon as the bridge
// has the decision, so the stream's next events often arrive before the reply to
// /local/approve, and a note at the end of the log would read as answering them.
function noteAfter(card, text) {
  const note = step(text);
  if (card.isConnected) card.after(note);
}

function modeLabel(id) {
  const m = MODES.find((x) => x.id === id);
  return m && m.label != null ? str(m.label) : id;
}

function applyMode(id) {
  CUR_MODE = id;
  const chip = $("modeChip");
  // A narrow window drops the "审批：" in front (the tooltip keeps it).
  chip.innerHTML = '<span class="pre">审批：</span>';
  chip.append(modeLabel(id));
  chip.title = "审批：" + modeLabel(id);
  chip.classList.toggle("risky", id === "auto");
  $("autoBar").classList.toggle("hidden", id !== "auto");
}

function renderModePanel() {
  const p = $("modePanel");
  p.innerHTML = MODES.map((m, i) => {
    const risk = Object.prototype.hasOwnProperty.call(RISK_TEXT, m.risk) ? m.risk : "";
    return '<button class="opt modeOpt' + (m.id === CUR_MODE ? " cur" : "") + '" data-i="' + i + '">' +
      '<span class="optTitle">' + esc(m.label) +
      (risk ? '<span class="badge ' + risk + '">' + RISK_TEXT[risk] + "</span>" : "") + "</span>" +
      '<span class="optHint">' + esc(m.hint) + "</span></button>";
  }).join("");
  for (const b of p.querySelectorAll(".modeOpt")) {
    b.onclick = () => pickMode(str(MODES[+b.dataset.i].id));
  }
}

async function pickMode(id) {
  hidePopups();
  if (id === "auto" && CUR_MODE !== "auto") {
    const ok = await askConfirm("确定打开「全部自动」吗？",
      "AI 之后的所有操作都不会再问你——包括删除文件、覆盖内容、执行系统命令。出问题时你可能来不及拦。",
      { ok: "打开全部自动", danger: true });
    if (!ok) return;
  }
  switchMode(id);
}

async function switchMode(id) {
  try {
    await post("/local/mode", { mode: id });
    applyMode(id);
  } catch (e) {
    showAlert("切换失败：" + e.message);
  }
}

