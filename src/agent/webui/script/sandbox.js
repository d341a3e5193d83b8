// ---------------------------------------------------------------------------
// The command sandbox
//
// Owns #sandboxChip, the composer's word on whether commands run in the sandbox (the
// folders they may write, or why there is none, in its tooltip), and the way out that
// only the user has: a command card whose result carries the sandbox's refusal offers
// "不用沙箱再运行一次", which after a confirmation runs that call once more outside the
// sandbox through /local/sandbox/rerun. Its result stands under the card as a
// .sandboxNote, drawn again from the conversation's saved "note" entries.

const SANDBOX_REFUSED = "命令在沙箱里运行，只能写工作目录和临时目录：";

function showSandbox(s) {
  const chip = $("sandboxChip");
  if (!s || typeof s !== "object") { chip.classList.add("hidden"); return; }
  chip.classList.remove("hidden");
  const on = s.active === true;
  // Turned off on purpose (full access, or the setting) is not the same as missing.
  const unavailable = !on && str(s.reason) !== "完全访问权限下命令不在沙箱里运行" && str(s.reason) !== "设置里关掉了沙箱";
  chip.textContent = on ? "沙箱：开" : unavailable ? "沙箱：不可用" : "沙箱：关";
  chip.classList.toggle("off", !on);
  const writable = Array.isArray(s.writable) ? s.writable.map(str) : [];
  chip.title = on ? "命令只能写这些目录：\n" + writable.join("\n") : str(s.reason);
}

// Called with every run_command card once its result is in.
function offerOutside(card, out) {
  if (card._name !== "run_command" || !out.includes(SANDBOX_REFUSED) || !card.dataset.call) return;
  if (card.querySelector(".sandboxNote, .outsideBtn")) return;
  const row = document.createElement("div");
  row.className = "more";
  const btn = document.createElement("button");
  btn.className = "btn ghost xs outsideBtn";
  btn.textContent = "不用沙箱再运行一次";
  btn.onclick = () => runOutside(card, btn);
  row.appendChild(btn);
  card.appendChild(row);
}

async function runOutside(card, btn) {
  const cmd = card._args && typeof card._args === "object" ? str(card._args.cmd) : "";
  if (!(await askConfirm("不用沙箱再运行一次这条命令？", cmd + "\n\n它可以改动工作目录以外的文件，只运行这一次。", { ok: "运行", danger: true }))) return;
  btn.disabled = true;
  btn.textContent = "正在沙箱外运行…";
  try {
    const r = await post("/local/sandbox/rerun", { call_id: card.dataset.call });
    btn.parentElement.remove();
    showOutsideNote({ call_id: card.dataset.call, output: r.output });
  } catch (e) {
    btn.disabled = false;
    btn.textContent = "不用沙箱再运行一次";
    showAlert("没能在沙箱外运行：" + e.message);
  }
}

// A saved or fresh result of a run outside the sandbox, under its card.
function showOutsideNote(e) {
  const id = str(e.call_id);
  const card = Array.from($("logWrap").querySelectorAll(".tool")).find((c) => c.dataset.call === id);
  if (!card) return;
  const btn = card.querySelector(".outsideBtn");
  if (btn) btn.parentElement.remove();
  const note = document.createElement("div");
  note.className = "sandboxNote";
  const head = document.createElement("div");
  head.className = "sandboxNoteHead";
  head.textContent = "不用沙箱又运行了一次：";
  const out = document.createElement("div");
  out.className = "toolOut";
  out.textContent = str(e.output);
  note.append(head, out);
  card.appendChild(note);
  scrollLog();
}
