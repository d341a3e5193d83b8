// ---------------------------------------------------------------------------
// Start-up
//
// Owns the first moments: boot() asks the bridge what state it is in and shows setup,
// login or the app, renderDown() draws the start-up failure card, enterApp() dresses
// the app and loads its conversation and files, fillMcpStatus() learns afterwards which
// MCP servers answered.
// Calls /local/info and /local/mcp.

async function boot() {
  let info;
  try {
    info = await local("/local/info");
    if (!info || typeof info !== "object") throw new Error("bad reply");
  } catch (_) {
    renderDown();
    return;
  }
  INFO = info;
  if (INFO.need_setup === true) {
    if (INFO.default_server) $("c_server").value = str(INFO.default_server);
    show("setup");
    return;
  }
  if (INFO.logged_in !== true) {
    $("l_email").value = str(INFO.email);
    $("l_sub").textContent = INFO.server
      ? "登录状态过期了，重新输一次密码。（" + str(INFO.server) + "）"
      : "重新输一次密码。";
    show("login");
    return;
  }
  enterApp();
  showOffline();
}

// A control plane that cannot be reached is not a refused login: the app opens as
// usual, with a bar that says so and tries again on demand. What needs no server (the
// files, the history) works meanwhile; a task says on its own that it cannot start.
function showOffline() {
  const why = str(INFO.offline);
  $("offlineBar").classList.toggle("hidden", !why);
  if (!why) return;
  const where = str(INFO.server).replace(/^https?:\/\//, "").replace(/\/+$/, "");
  $("offlineText").textContent = "连不上服务器" + (where ? "（" + where + "）" : "") + "，本地文件和历史对话照常可用";
  $("offlineText").title = why;
}

async function retryOnline() {
  const b = $("offlineRetry");
  b.disabled = true;
  b.textContent = "正在连接…";
  try {
    const info = await local("/local/info");
    if (info && typeof info === "object") {
      if (info.logged_in !== true) {
        boot();
        return;
      }
      INFO.offline = info.offline;
      INFO.credits = info.credits;
      $("bal").textContent = balText(info.credits);
      showOffline();
    }
  } catch (_) {
    // The local service itself is gone: the bar stays, the next try tells.
  } finally {
    b.disabled = false;
    b.textContent = "重试";
  }
}

function renderDown() {
  document.body.innerHTML =
    '<div id="down" class="screen"><div class="card">' +
    '<div class="mark big">&gt;</div>' +
    "<h1>连不上本地服务</h1>" +
    '<p class="sub">本地服务没响应。可能它正在重启，或者已经退出了。</p>' +
    '<button id="retryBtn" class="btn primary full">重试</button>' +
    '<p class="fine">还是不行的话，关掉这个窗口，在「应用程序」里重新打开 Orvantis 助手。</p>' +
    "</div></div>";
  $("retryBtn").onclick = () => location.reload();
}

function enterApp() {
  show("app");
  $("menuBtn").innerHTML = ic("user") + '<span class="lbl"> 账户</span>';
  $("newConvBtn").innerHTML = ic("plus") + '<span class="lbl"> 新对话</span>';
  $("runFileBtn").innerHTML = ic("play") + " 运行";
  $("openRawBtn").innerHTML = ic("ext") + " 新窗口";
  $("reloadBtn").innerHTML = ic("refresh") + " 刷新";
  $("dlFileBtn").innerHTML = ic("dl") + " 下载";
  $("refreshBtn").innerHTML = ic("refresh");
  $("sideDlBtn").innerHTML = ic("dl");
  $("filesBtn").innerHTML = ic("folder") + '<span class="lbl"> 文件</span>';
  $("sideCloseBtn").innerHTML = ic("close");
  if (!$("autoGlyph").querySelector("svg")) $("autoGlyph").insertAdjacentHTML("afterbegin", ic("alert", 14));
  if (!$("cmdGlyph").querySelector("svg")) $("cmdGlyph").insertAdjacentHTML("afterbegin", ic("cmd", 12));
  setRunning(BUSY);
  $("brand").textContent = INFO.site_name ? str(INFO.site_name) : "Orvantis";
  $("brand").title = $("brand").textContent;   // a long site name is cut in a narrow header
  setWorkspaceTag(INFO.workspace);
  $("scopeTag").textContent = INFO.permissions === "full" ? "完全访问" : "仅工作目录";
  showSandbox(INFO.sandbox);
  MODES = Array.isArray(INFO.approval_modes) ? INFO.approval_modes.filter((m) => m && typeof m === "object") : [];
  applyMode(INFO.approval_mode ? str(INFO.approval_mode) : "always");
  $("bal").textContent = balText(INFO.credits);
  renderTabs();
  loadConversation();
  refreshFiles();
  refreshProcs();
  autoGrow();
  fillMcpStatus();
}

// The first screen never waits for MCP servers: the ones still being tested are asked
// for afterwards, and the welcome line fills in once they are known.
async function fillMcpStatus() {
  if (!Array.isArray(INFO.mcp_checking) || !INFO.mcp_checking.length) return;
  let m;
  try {
    m = await local("/local/mcp");
  } catch (_) {
    return;
  }
  if (!m || !Array.isArray(m.servers)) return;
  INFO.mcp_active = m.servers.filter((x) => x && x.ok === true).map((x) => str(x.name));
  INFO.mcp_checking = [];
  if ($("welcome")) renderWelcome();
}

