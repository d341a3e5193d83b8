// ---------------------------------------------------------------------------
// Background programs
//
// Owns the side panel's "进程" list (#procs): each program the model left running with
// its name, command, running time, live output, the address it listens on with "打开",
// and "停止"; one that has ended shows its exit code and "移除". The list is read from
// /local/processes, each program's output after what is already shown; it is read again
// twice a second while a program runs, and at once when a task says one started or
// ended. Calls /local/processes, /local/process/stop and /local/process/forget.

const PROC_NEXT = new Map();   // id -> offset of the output shown so far
const PROC_ROWS = new Map();   // id -> its row
const PROC_CLOSED = new Set(); // ids whose output the user folded away
let PROC_TIMER = null;
let PROC_SEQ = 0;

function elapsedText(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h ? h + ":" + two(m) + ":" + two(r) : m + ":" + two(r);
}

// Reads the list again now, then every half second while something runs.
async function refreshProcs() {
  clearTimeout(PROC_TIMER);
  PROC_TIMER = null;
  const seq = ++PROC_SEQ;
  const since = [...PROC_NEXT].map(([id, n]) => id + ":" + n).join(",");
  let r;
  try {
    r = await local("/local/processes" + (since ? "?since=" + encodeURIComponent(since) : ""));
  } catch (_) {
    PROC_TIMER = setTimeout(refreshProcs, 2000);
    return;
  }
  if (seq !== PROC_SEQ) return;
  const list = r && Array.isArray(r.processes) ? r.processes.filter((p) => p && typeof p === "object") : [];
  renderProcs(list);
  if (list.some((p) => p.running === true)) PROC_TIMER = setTimeout(refreshProcs, 500);
}

function renderProcs(list) {
  const box = $("procList");
  $("procs").classList.toggle("hidden", list.length === 0);
  const running = list.filter((p) => p.running === true).length;
  $("procCount").textContent = running ? running + " 个在运行" : "";
  const ids = new Set(list.map((p) => str(p.id)));
  for (const [id, row] of PROC_ROWS) {
    if (ids.has(id)) continue;
    row.remove();
    PROC_ROWS.delete(id);
    PROC_NEXT.delete(id);
  }
  for (const p of list) {
    const id = str(p.id);
    let row = PROC_ROWS.get(id);
    if (!row) {
      row = procRow(id);
      PROC_ROWS.set(id, row);
    }
    box.appendChild(row);   // keeps the bridge's order
    fillProc(row, p);
  }
}

function procRow(id) {
  const row = mk("div", "proc");
  row.dataset.id = id;
  row.innerHTML =
    '<div class="procHead"><span class="procDot"></span><button class="procName linkBtn"></button>' +
    '<span class="grow"></span><span class="procTime"></span></div>' +
    '<div class="procCmd"></div>' +
    '<div class="procAddr hidden"><span class="procUrl"></span><button class="btn ghost xs procOpen">打开</button></div>' +
    '<div class="procOut toolLive"></div>' +
    '<div class="procBtns"><button class="btn ghost xs procStop">停止</button>' +
    '<button class="btn ghost xs procForget hidden">移除</button></div>';
  row.querySelector(".procName").onclick = () => {
    if (PROC_CLOSED.has(id)) PROC_CLOSED.delete(id); else PROC_CLOSED.add(id);
    row.classList.toggle("folded", PROC_CLOSED.has(id));
  };
  row.querySelector(".procOpen").onclick = () => {
    const url = row.dataset.url;
    if (url) window.open(url, "_blank", "noopener");
  };
  row.querySelector(".procStop").onclick = () => stopProc(id, row);
  row.querySelector(".procForget").onclick = () => forgetProc(id);
  return row;
}

function fillProc(row, p) {
  const running = p.running === true;
  row.classList.toggle("ended", !running);
  row.classList.toggle("folded", PROC_CLOSED.has(row.dataset.id));
  const name = row.querySelector(".procName");
  name.textContent = str(p.name) || str(p.id);
  name.title = str(p.id);
  const time = row.querySelector(".procTime");
  if (running) {
    time.textContent = "运行 " + elapsedText(p.elapsed_ms);
  } else {
    time.textContent = (p.stopped === true ? "已停止" : "已退出") + " · 退出码 " + str(p.exit_code);
  }
  time.classList.toggle("bad", !running && p.stopped !== true && Number(p.exit_code) !== 0);
  const cmd = row.querySelector(".procCmd");
  cmd.textContent = "$ " + str(p.cmd);
  cmd.title = str(p.cmd) + (p.cwd ? "\n" + str(p.cwd) : "");
  const url = running && typeof p.address === "string" ? p.address : "";
  row.dataset.url = url;
  row.querySelector(".procAddr").classList.toggle("hidden", !url);
  row.querySelector(".procUrl").textContent = url;
  row.querySelector(".procStop").classList.toggle("hidden", !running);
  row.querySelector(".procForget").classList.toggle("hidden", running);
  const out = p.output;
  if (out && typeof out === "object") {
    const parts = Array.isArray(out.parts) ? out.parts : [];
    if (parts.length || Number(out.skipped) > 0) appendLive(row.querySelector(".procOut"), parts, Number(out.skipped) || 0);
    if (isNum(out.next)) PROC_NEXT.set(str(p.id), out.next);
  }
}

async function stopProc(id, row) {
  const b = row.querySelector(".procStop");
  b.disabled = true;
  b.textContent = "正在停止…";
  try {
    await post("/local/process/stop", { id });
  } catch (e) {
    alert("停止失败：" + e.message);
  } finally {
    b.disabled = false;
    b.textContent = "停止";
    refreshProcs();
  }
}

async function forgetProc(id) {
  try {
    await post("/local/process/forget", { id });
  } catch (_) {
    // Already gone: the list read below says how it stands.
  }
  refreshProcs();
}

// A task's word that a program started or ended; the end of one that ended by itself
// while the task ran is noted in the log too.
function onProcessEvent(ev, task) {
  if (ev.type === "process_ended" && ev.stopped !== true) {
    step("后台进程「" + str(ev.name || ev.id) + "」已退出，退出码 " + str(ev.exit_code), "note");
  }
  if (!task || !task.replayed) refreshProcs();
}
