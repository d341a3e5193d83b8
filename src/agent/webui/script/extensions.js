// ---------------------------------------------------------------------------
// Skills and MCP sheet
//
// Owns the skills and MCP sheet: listing, installing and removing skills, adding local
// and remote MCP servers, rechecking and removing them, and the progress of long
// operations. Calls /local/skills, /local/skills/install, /local/skills/remove,
// /local/mcp, /local/mcp/add, /local/mcp/check, /local/mcp/remove, /local/progress and
// /local/info.

async function openExt() {
  const p = $("extPanel");
  const seq = ++EXT_SEQ;
  p.innerHTML = '<div class="extScroll"><div class="extHead"><h3>技能与 MCP</h3></div><div class="dimText">正在读取…</div></div>';
  openPopup("extPanel");
  let skills = [], dir = "", servers = [], mcpError = "";
  try {
    const s = await local("/local/skills");
    if (s && Array.isArray(s.skills)) skills = s.skills.filter((x) => x && typeof x === "object");
    dir = str(s && s.dir);
  } catch (_) { /* shown as empty */ }
  // What is known at once first; servers still being tested show so, and the sheet
  // is drawn again when they are known.
  const listMcp = async (wait) => {
    try {
      const m = await local(wait ? "/local/mcp" : "/local/mcp?wait=0");
      if (m && Array.isArray(m.servers)) servers = m.servers.filter((x) => x && typeof x === "object");
      mcpError = str(m && m.error);
    } catch (_) { /* shown as empty */ }
  };
  await listMcp(false);
  if (seq !== EXT_SEQ) return;
  renderExt(skills, dir, servers, mcpError);
  if (!p.classList.contains("hidden")) alignPopup(p);
  if (!servers.some((x) => x.checking === true)) return;
  await listMcp(true);
  if (seq !== EXT_SEQ) return;
  renderExt(skills, dir, servers, mcpError);
}

function renderExt(skills, dir, servers, mcpError) {
  const p = $("extPanel");
  let h = '<div class="extScroll">';
  h += '<div class="extHead"><h3>技能与 MCP</h3><div class="grow"></div><button id="extClose" class="btn ghost xs">关闭</button></div>';
  h += '<div class="tip">' + glyph("💡") + ' <b>也可以直接用自然语言让 AI 自己装。</b>在对话里说「帮我装一个做图表的技能」或者 「给这个项目接上 sqlite 的 MCP」，它会自己处理。</div>';
  h += '<div class="sec">技能（' + skills.length + "）</div>";
  if (!skills.length) h += '<div class="dimText">还没有技能。</div>';
  skills.forEach((s, i) => {
    const desc = str(s.description);
    h += '<div class="xrow skill"><div class="xmain"><div class="xname">' + esc(s.name) + "</div>" +
      '<div class="xdesc" title="' + esc(desc) + '">' + esc(desc) + "</div></div>" +
      '<button class="btn ghost xs rm" data-kind="skill" data-i="' + i + '">移除</button></div>';
  });
  h += '<div class="inrow"><input id="skillSrc" placeholder="技能来源：本地文件夹路径，或 git 地址" spellcheck="false">' +
    '<button id="skillAdd" class="btn primary sm">安装</button></div>';
  h += '<div class="small">放在 ' + esc(dir) + "</div>";
  h += '<div class="sec">MCP 服务（' + servers.length + "）</div>";
  if (mcpError) h += '<div class="dimText errText">' + esc(mcpError) + "</div>";
  else if (!servers.length) h += '<div class="dimText">还没有 MCP 服务。</div>';
  servers.forEach((s, i) => {
    const ok = s.ok === true;
    const checking = s.checking === true;
    const tools = Array.isArray(s.tools) ? s.tools.map(str) : [];
    const error = str(s.error);
    const remote = str(s.url);
    const line = (checking ? "正在检测…" : ok ? tools.length + " 个工具" : error) + (remote ? " · 远程 " + remote : "");
    const tip = error || tools.join(", ");
    const mark = checking ? '<span class="waitMark">…</span>'
      : ok ? '<span class="okMark">' + glyph("✓") + "</span>" : '<span class="badMark">' + glyph("✗") + "</span>";
    h += '<div class="xrow server"><div class="xmain"><div class="xname">' + mark + " " + esc(s.name) + "</div>" +
      '<div class="xdesc" title="' + esc(tip) + '">' + esc(line) + "</div></div>" +
      '<button class="btn ghost xs recheck" data-i="' + i + '"' + (checking ? " disabled" : "") + ">重新检测</button>" +
      '<button class="btn ghost xs rm" data-kind="server" data-i="' + i + '">移除</button></div>';
  });
  h += '<div class="inrow mcp"><input id="mcpName" placeholder="名字" spellcheck="false">' +
    '<input id="mcpCmd" placeholder="命令，如 npx" spellcheck="false">' +
    '<input id="mcpArgs" placeholder="参数，空格分隔" spellcheck="false">' +
    '<button id="mcpAdd" class="btn primary sm">添加</button></div>';
  h += '<div id="mcpSplit" class="small"></div>';
  h += '<div class="small">例：<code>npx</code> + <code>-y @modelcontextprotocol/server-filesystem ~/Documents</code>（整行命令贴进「命令」也行）</div>';
  h += '<div class="inrow remote"><input id="mcpUrl" placeholder="或远程地址，如 https://example.com/mcp" spellcheck="false">' +
    '<input id="mcpHeader" placeholder="请求头（可选），如 Authorization: Bearer …" spellcheck="false">' +
    '<button id="mcpAddUrl" class="btn primary sm">添加远程</button></div>';
  h += '<div class="small">远程服务和上面共用「名字」；http:// 只能连本机，其他地址请用 https://</div>';
  h += '<div id="extNote" class="small"></div><div id="extErr"></div></div>';
  p.innerHTML = h;

  $("extClose").onclick = () => p.classList.add("hidden");
  $("skillAdd").onclick = installSkill;
  $("mcpAdd").onclick = addServer;
  $("mcpCmd").oninput = splitServerCommand;
  $("mcpArgs").oninput = showServerCommand;
  for (const b of p.querySelectorAll(".recheck")) {
    b.onclick = () => recheckServer(b, servers, +b.dataset.i, skills, dir, mcpError);
  }
  $("mcpAddUrl").onclick = addRemoteServer;
  for (const b of p.querySelectorAll(".rm")) {
    b.onclick = () => {
      const i = +b.dataset.i;
      // The folder decides which skill goes: declared names need not be unique.
      if (b.dataset.kind === "skill") removeSkill(str(skills[i].name), str(skills[i].path).split(/[\\/]/).pop());
      else removeServer(str(servers[i].name));
    };
  }
}

// Tests one server anew (its kept result may be from before a fix) and redraws the sheet.
async function recheckServer(btn, servers, i, skills, dir, mcpError) {
  const name = str(servers[i].name);
  const seq = EXT_SEQ;
  btn.disabled = true;
  btn.textContent = "检测中…";
  const row = btn.closest(".xrow");
  if (row) row.querySelector(".xdesc").textContent = "正在检测…";
  try {
    const r = await post("/local/mcp/check", { name });
    if (r && r.server && typeof r.server === "object") servers[i] = r.server;
  } catch (e) {
    const err = $("extErr");
    if (err) err.textContent = e.message;
  }
  if (seq !== EXT_SEQ) return;
  renderExt(skills, dir, servers, mcpError);
  INFO.mcp_active = servers.filter((x) => x && x.ok === true).map((x) => str(x.name));
}

async function refreshAndReopen() {
  INFO = await local("/local/info");
  openExt();
}

// While `work` runs, shows in `el` what the bridge says about the long operation `kind`
// (a clone's progress, a removal), so a wait of minutes is never a silent one.
async function withProgress(kind, el, work) {
  let on = true;
  (async () => {
    while (on) {
      await new Promise((r) => setTimeout(r, 400));
      if (!on) break;
      try {
        const p = await local("/local/progress");
        const t = p && p.progress && p.progress[kind];
        if (on && el && t) el.textContent = str(t);
      } catch (_) { /* the next round asks again */ }
    }
  })();
  try {
    return await work();
  } finally {
    on = false;
    if (el) el.textContent = "";
  }
}

async function installSkill() {
  const source = $("skillSrc").value.trim();
  if (!source) return;
  const btn = $("skillAdd"), err = $("extErr");
  err.textContent = "";
  btn.disabled = true;
  btn.textContent = "安装中…";
  try {
    await withProgress("skill_install", $("extNote"), () => post("/local/skills/install", { source }));
    await refreshAndReopen();
  } catch (e) {
    err.textContent = e.message;
  } finally {
    btn.disabled = false;
    btn.textContent = "安装";
  }
}

// Words of a command line as a POSIX shell splits them: blanks separate, '…' keeps
// everything, "…" keeps all but \" \\ \$ \` escapes, a backslash outside quotes keeps
// the next character. An unclosed quote runs to the end. Nothing is expanded.
function shellSplit(line) {
  const words = [];
  let w = "", inWord = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "'") {
      const end = line.indexOf("'", i + 1);
      w += line.slice(i + 1, end < 0 ? line.length : end);
      i = end < 0 ? line.length : end;
      inWord = true;
    } else if (c === '"') {
      for (i++; i < line.length && line[i] !== '"'; i++) {
        if (line[i] === "\\" && i + 1 < line.length && '"\\$`'.includes(line[i + 1])) i++;
        w += line[i];
      }
      inWord = true;
    } else if (c === "\\" && i + 1 < line.length) {
      w += line[++i];
      inWord = true;
    } else if (/\s/.test(c)) {
      if (inWord) words.push(w);
      w = "";
      inWord = false;
    } else {
      w += c;
      inWord = true;
    }
  }
  if (inWord) words.push(w);
  return words;
}

function shellQuote(word) {
  return /^[\w@%+=:,./~-]+$/u.test(word) ? word : "'" + word.replace(/'/g, "'\\''") + "'";
}

// A whole command line pasted into the command field is split there: its first word
// stays, the rest goes in front of the arguments; below, what will run, word by word.
function splitServerCommand() {
  const words = shellSplit($("mcpCmd").value);
  if (words.length > 1) {
    $("mcpCmd").value = words[0];
    const rest = $("mcpArgs").value.trim();
    $("mcpArgs").value = words.slice(1).map(shellQuote).join(" ") + (rest ? " " + rest : "");
  }
  showServerCommand();
}

function showServerCommand() {
  const cmd = shellSplit($("mcpCmd").value).join(" ");
  const args = shellSplit($("mcpArgs").value);
  $("mcpSplit").textContent = cmd ? "将运行：" + cmd + (args.length ? "\u3000参数：" + args.map((a) => "「" + a + "」").join("") : "") : "";
}

async function addServer() {
  const name = $("mcpName").value.trim();
  const command = $("mcpCmd").value.trim();
  const args = shellSplit($("mcpArgs").value);
  const btn = $("mcpAdd"), err = $("extErr");
  if (!name || !command) { err.textContent = "名字和命令都要填"; return; }
  err.textContent = "";
  btn.disabled = true;
  btn.textContent = "添加中…";
  try {
    await post("/local/mcp/add", { name, command, args });
    await refreshAndReopen();
  } catch (e) {
    err.textContent = e.message;
  } finally {
    btn.disabled = false;
    btn.textContent = "添加";
  }
}

async function addRemoteServer() {
  const name = $("mcpName").value.trim();
  const url = $("mcpUrl").value.trim();
  const header = $("mcpHeader").value.trim();
  const btn = $("mcpAddUrl"), err = $("extErr");
  if (!name || !url) { err.textContent = "名字和地址都要填"; return; }
  err.textContent = "";
  btn.disabled = true;
  btn.textContent = "添加中…";
  try {
    await post("/local/mcp/add", { name, url, headers: header ? [header] : [] });
    await refreshAndReopen();
  } catch (e) {
    err.textContent = e.message;
  } finally {
    btn.disabled = false;
    btn.textContent = "添加远程";
  }
}

async function removeSkill(name, folder) {
  if (!(await askConfirm("移除技能「" + name + "」？", "", { ok: "移除", danger: true }))) return;
  try {
    await withProgress("skill_remove", $("extNote"), () => post("/local/skills/remove", { name: folder || name }));
    await refreshAndReopen();
  } catch (e) {
    const err = $("extErr");
    if (err) err.textContent = e.message;
  }
}

async function removeServer(name) {
  if (!(await askConfirm("移除 MCP 服务「" + name + "」？", "", { ok: "移除", danger: true }))) return;
  try {
    await post("/local/mcp/remove", { name });
    await refreshAndReopen();
  } catch (e) {
    const err = $("extErr");
    if (err) err.textContent = e.message;
  }
}

