// ---------------------------------------------------------------------------
// Explorer, tabs and file view
//
// Owns the workspace tree (TREE, TREE_ROWS), the tabs, the file view (code, images,
// Markdown, pages and PDFs from the preview origin), running a file with its output pane,
// downloads and the explorer's drawer in narrow windows. Calls /local/files, /local/file,
// /local/file/run, /local/files/download and /local/info; previews load from the preview
// origin that /local/info names.

const ICON_BY_EXT = {};
for (const e of ["png", "jpg", "jpeg", "gif", "webp", "svg", "ico", "bmp"]) ICON_BY_EXT[e] = "img";
for (const e of ["html", "htm", "css"]) ICON_BY_EXT[e] = "web";
for (const e of ["py", "js", "ts", "jsx", "tsx", "go", "rs", "rb", "php", "c", "h", "cpp", "java", "swift", "kt", "sh", "bash", "zsh", "sql"]) ICON_BY_EXT[e] = "code";
for (const e of ["csv", "tsv", "xls", "xlsx", "json", "yml", "yaml", "toml"]) ICON_BY_EXT[e] = "table";

function fileIcon(name) {
  const n = name.toLowerCase();
  const dot = n.lastIndexOf(".");
  const ext = dot < 0 ? "" : n.slice(dot + 1);
  return Object.prototype.hasOwnProperty.call(ICON_BY_EXT, ext) ? ICON_BY_EXT[ext] : "file";
}

// Workspace files are shown from the bridge's preview listener: another origin, so a
// page the agent wrote runs as written (relative links, module scripts, storage,
// fetch of its data files) and still cannot reach this page or the local API. Its
// addresses hold a capability that only /local/info tells, never the token.
function previewUrl(path) {
  const p = INFO && INFO.preview;
  if (!p || typeof p.base !== "string") return "about:blank";
  return p.base + str(path).split("/").filter((c) => c !== "").map(encodeURIComponent).join("/");
}

// A live view of a workspace file. A page runs with its scripts and storage, but may not
// move this window elsewhere. The frame element's sandbox is a second line: every reply
// of the preview carries its own sandbox without top navigation (and no workers),
// whatever frame shows it, and that is what holds for a PDF, whose frame cannot carry
// the attribute (the browser's viewer refuses a sandboxed frame element), and for a
// file that is not what its name says (a ".pdf" link to a page).
function previewFrame(path, sandboxed) {
  const f = document.createElement("iframe");
  f.className = "previewFrame";
  f.title = baseName(path);
  f.referrerPolicy = "no-referrer";
  if (sandboxed) {
    f.setAttribute("sandbox", "allow-scripts allow-same-origin allow-forms allow-modals allow-popups " +
      "allow-popups-to-escape-sandbox allow-downloads");
  }
  f.src = previewUrl(path);
  return f;
}

// Narrow windows have no room for the side panel; the header's files button opens
// it as a drawer over the conversation instead, with the same tree and buttons.
const NARROW = window.matchMedia("(max-width: 820px)");

function setDrawer(open) {
  const on = open && NARROW.matches;
  $("side").classList.toggle("open", on);
  $("filesBtn").setAttribute("aria-expanded", String(on));
  $("filesBtn").classList.toggle("on", on);
}

async function refreshFiles() {
  try {
    const r = await local("/local/files");
    if (r && r.workspace) setWorkspaceTag(r.workspace);
    TREE = r && Array.isArray(r.tree) ? r.tree : [];
    renderTree(TREE);
  } catch (e) {
    // The old tree stays, except when the workspace folder itself is gone: its files
    // are gone with it, and the bridge's message says where to pick another folder.
    const msg = str(e && e.message);
    if (msg.startsWith("工作目录不见了")) {
      TREE = [];
      $("tree").innerHTML = '<div class="treeEmpty">' + ic("folderOpen", 26) + "<div>" + esc(msg) + "</div></div>";
    }
  }
}

function renderTree(nodes) {
  const t = $("tree");
  TREE_ROWS = [];
  const rows = [];
  const walk = (list, depth) => {
    for (const n of list) {
      if (!n || typeof n !== "object") continue;
      const isDir = n.type === "dir";
      const path = str(n.path), name = str(n.name);
      const open = isDir && !COLLAPSED.has(path);
      const cls = "trow" + (isDir ? " dir" + (open ? " open" : "") : "") + (!isDir && path === CURRENT_FILE ? " cur" : "");
      rows.push('<div class="' + cls + '" data-i="' + TREE_ROWS.length + '" title="' + esc(path) +
        '" style="padding-left:' + (8 + 13 * depth) + 'px">' +
        (isDir ? ic("chevron", 15, "chev") : ic(fileIcon(name))) +
        '<span class="tname">' + esc(name) + "</span></div>");
      TREE_ROWS.push(n);
      if (open && Array.isArray(n.children)) walk(n.children, depth + 1);
    }
  };
  walk(nodes, 0);
  if (!rows.length) {
    t.innerHTML = '<div class="treeEmpty">' + ic("folderOpen", 26) +
      "<div>这里还是空的。<br>在对话里说一句，生成的文件会出现在这里， 点一下就能看、能运行。</div></div>";
    return;
  }
  t.innerHTML = rows.join("");
}

function onTreeClick(e) {
  const row = e.target.closest(".trow");
  if (!row) return;
  const n = TREE_ROWS[+row.dataset.i];
  if (!n) return;
  const path = str(n.path);
  if (n.type === "dir") {
    if (COLLAPSED.has(path)) COLLAPSED.delete(path); else COLLAPSED.add(path);
    renderTree(TREE);
  } else {
    openFile(path, str(n.name));
  }
}

function renderTabs() {
  $("tabs").innerHTML = TABS.map((t, i) =>
    '<div class="tab' + (t.id === ACTIVE ? " active" : "") + '" data-i="' + i + '"' +
    (t.kind === "file" ? ' title="' + esc(t.path) + '"' : "") + '>' +
    '<span class="tabName">' + esc(t.name) + "</span>" +
    (t.kind === "file" ? '<span class="tabClose">' + ic("close", 12) + "</span>" : "") +
    "</div>").join("");
}

function onTabsClick(e) {
  const tab = e.target.closest(".tab");
  if (!tab) return;
  const t = TABS[+tab.dataset.i];
  if (!t) return;
  if (e.target.closest(".tabClose")) closeTab(t.id);
  else activate(t.id);
}

function activate(id) {
  const t = TABS.find((x) => x.id === id);
  if (!t) return;
  ACTIVE = id;
  const isChat = t.kind === "chat";
  $("chat").classList.toggle("hidden", !isChat);
  $("fileView").classList.toggle("hidden", isChat);
  $("footer").classList.toggle("hidden", !isChat);
  if (isChat) autoGrow();
  if (!isChat && t.path !== CURRENT_FILE) openFile(t.path, t.name);
  renderTabs();
  alignVisiblePopups();
}

function closeTab(id) {
  TABS = TABS.filter((t) => t.id !== id);
  if (ACTIVE === id) activate("chat");
  else renderTabs();
}

async function openFile(path, name) {
  CURRENT_FILE = path;
  setDrawer(false);
  $("side").classList.add("hasFile");
  $("mdSwitch").classList.add("hidden");
  const id = "f:" + path;
  if (!TABS.some((t) => t.id === id)) TABS.push({ id, kind: "file", name: name || baseName(path), path });
  activate(id);
  refreshFiles();
  $("filePath").textContent = path;
  $("filePath").title = path;
  $("output").classList.add("hidden");
  const body = $("fileBody");
  body.innerHTML = '<div class="msgBox">正在读取…</div>';
  body.scrollTop = 0;
  body.scrollLeft = 0;
  body.classList.remove("framed");
  $("reloadBtn").classList.add("hidden");
  $("runFileBtn").classList.add("hidden");
  $("openRawBtn").classList.add("hidden");
  const seq = ++FILE_SEQ;
  try {
    const r = await local("/local/file?path=" + encodeURIComponent(path));
    if (seq === FILE_SEQ) renderFile(r || {}, path);
  } catch (e) {
    if (seq === FILE_SEQ) body.innerHTML = '<div class="msgBox">打不开：' + esc(e.message) + "</div>";
  }
}

const WINDOWABLE = /\.(html|htm|png|jpg|jpeg|gif|webp|svg|pdf)$/i;
const HTML_EXT = /\.(html|htm)$/i;
const PDF_EXT = /\.pdf$/i;

// How a Markdown file is shown: "doc" (rendered) or "src" (the text with line
// numbers); an HTML file: "doc" (the page running) or "src". Each choice holds for the
// next file of its kind too.
let MD_VIEW = "doc";
let HTML_VIEW = "doc";
let SHOWN_TEXT = "";
let SHOWN_HTML = false;   // the text shown is an HTML page (else Markdown)

function codeViewHtml(content) {
  const n = content.split("\n").length;
  let nums = "";
  for (let i = 1; i <= n; i++) nums += (i > 1 ? "\n" : "") + i;
  return '<div class="codeView"><pre class="ln" aria-hidden="true">' + nums +
    '</pre><pre class="src">' + esc(content) + "</pre></div>";
}

function showTextAs(view) {
  const body = $("fileBody");
  const live = SHOWN_HTML && view === "doc";
  if (SHOWN_HTML) HTML_VIEW = view; else MD_VIEW = view;
  body.classList.toggle("framed", live);
  $("reloadBtn").classList.toggle("hidden", !live);
  if (live) {
    body.replaceChildren(previewFrame(CURRENT_FILE, true));
  } else if (view === "doc") {
    body.replaceChildren(mdDocument(SHOWN_TEXT));
  } else {
    body.innerHTML = codeViewHtml(SHOWN_TEXT);
  }
  body.scrollTop = 0;
  for (const b of $("mdSwitch").querySelectorAll("button")) {
    b.classList.toggle("on", b.dataset.v === view);
    b.setAttribute("aria-pressed", String(b.dataset.v === view));
  }
}

function renderFile(r, path) {
  const body = $("fileBody");
  if (PDF_EXT.test(path)) {
    body.classList.add("framed");
    body.replaceChildren(previewFrame(path, false));
    $("openRawBtn").classList.remove("hidden");
  } else if (r.kind === "text") {
    const content = str(r.content);
    const isMd = MD_EXT.test(str(r.path) || path);
    const isHtml = HTML_EXT.test(str(r.path) || path);
    $("mdSwitch").classList.toggle("hidden", !isMd && !isHtml);
    if (isMd || isHtml) {
      SHOWN_TEXT = content;
      SHOWN_HTML = isHtml;
      showTextAs(isHtml ? HTML_VIEW : MD_VIEW);
    } else {
      body.innerHTML = codeViewHtml(content);
    }
    // An HTML page runs in the browser: its run button shows it running here.
    $("runFileBtn").classList.toggle("hidden", r.runnable !== true && !isHtml);
    $("openRawBtn").classList.toggle("hidden", !WINDOWABLE.test(str(r.path)));
  } else if (r.kind === "image") {
    const p = str(r.path) || path;
    body.innerHTML = '<div class="imgWrap"><img referrerpolicy="no-referrer" src="' + esc(previewUrl(p)) +
      '" alt="' + esc(baseName(p)) + '"></div>';
  } else if (HTML_EXT.test(path)) {
    // Too large (or not text) to show as source; the browser still runs it.
    body.classList.add("framed");
    body.replaceChildren(previewFrame(path, true));
    $("reloadBtn").classList.remove("hidden");
    $("openRawBtn").classList.remove("hidden");
  } else {
    body.innerHTML = '<div class="msgBox">' + esc(r.message ? str(r.message) : "这里看不了这个文件。") + "</div>";
    $("openRawBtn").classList.remove("hidden");
  }
}

async function runFile() {
  if (!CURRENT_FILE) return;
  if (HTML_EXT.test(CURRENT_FILE)) {
    showTextAs("doc");
    return;
  }
  const b = $("runFileBtn");
  b.disabled = true;
  b.textContent = "运行中…";
  $("output").classList.remove("hidden");
  $("outHead").textContent = "运行中…";
  const out = $("outText");
  out.textContent = "";
  out._len = 0;
  // The output shows as it comes; the result at the end replaces it with what was kept.
  let r = null, failed = "";
  const onRunEvent = (ev) => {
    if (ev.type === "output") {
      appendLive(out, ev.parts, Number(ev.skipped) || 0);
      $("output").scrollTop = $("output").scrollHeight;
    } else if (ev.type === "result") {
      r = ev;
    } else if (ev.type === "error") {
      failed = str(ev.message);
    }
  };
  try {
    let resp;
    try {
      resp = await fetch("/local/file/run?live=1", { method: "POST", headers: headers(), body: JSON.stringify({ path: CURRENT_FILE }) });
    } catch (_) {
      throw new Error("连不上本地服务");
    }
    if (!resp.ok) throw new Error(await failMessage(resp));
    await readStream(resp, null, onRunEvent);
    if (failed) throw new Error(failed);
    if (!r) throw new Error("运行中断了");
    $("outHead").textContent = "运行结果 · 退出码 " + str(r.exit_code);
    let t = str(r.stdout);
    if (r.stderr) t += "\n[错误输出]\n" + str(r.stderr);
    out.textContent = t || "（没有输出）";
    const note = cutNote(r);
    if (note) out.append("\n\n（" + note + "）");
  } catch (e) {
    $("outHead").textContent = "运行失败";
    $("outText").textContent = e.message;
  } finally {
    b.disabled = false;
    b.innerHTML = ic("play") + " 运行";
  }
}

function openRaw() {
  if (!CURRENT_FILE) return;
  // No opener: the opened page must not be able to move this one elsewhere.
  window.open(previewUrl(CURRENT_FILE), "_blank", "noopener");
}

// Loads the running page afresh, as after an edit: the preview is never cached.
function reloadPreview() {
  const f = $("fileBody").querySelector("iframe.previewFrame");
  if (f && CURRENT_FILE) f.replaceWith(previewFrame(CURRENT_FILE, f.hasAttribute("sandbox")));
}

async function downloadFile() {
  if (!CURRENT_FILE) return;
  const path = CURRENT_FILE;
  let blob;
  try {
    const r = await fetch("/local/files/download?path=" + encodeURIComponent(path), { headers: headers() });
    if (!r.ok) throw new Error(String(r.status));
    blob = await r.blob();
  } catch (_) {
    showAlert("下载失败");
    return;
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = baseName(path);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

