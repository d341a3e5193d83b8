// ---------------------------------------------------------------------------
// Account menu
//
// Owns the account menu popup and its actions: redeem a code, change the workspace
// folder, see and clear the space the undo records use, log out. Calls /local/redeem,
// /local/workspace, /local/logout and /local/info (the undo records' routes are undo.js's).

function renderMenu() {
  const opt = (id, title, hintHtml) =>
    '<button class="opt mopt" id="' + id + '"><span class="optTitle">' + title + '</span><span class="optHint">' + hintHtml + "</span></button>";
  const ws = str(INFO.workspace);
  const who = esc(INFO.email) + " · " + esc(INFO.server);
  $("menuPanel").innerHTML =
    opt("mExt", "技能与 MCP", "装技能、接外部工具，也可以让 AI 自己装") +
    opt("mRedeem", "充值 / 兑换码", "用兑换码给账户加积分") +
    opt("mFolder", "换工作目录", esc(ws)) +
    opt("mCheckpoints", "撤销记录", "占用空间统计中…") +
    opt("mLogout", "退出登录", who);
  // Hints are one line cut with an ellipsis; the whole text stays reachable as a tooltip.
  $("mFolder").querySelector(".optHint").title = ws;
  $("mLogout").querySelector(".optHint").title = str(INFO.email) + " · " + str(INFO.server);
  $("mExt").onclick = (e) => { e.stopPropagation(); $("menuPanel").classList.add("hidden"); openExt(); };
  $("mRedeem").onclick = (e) => { e.stopPropagation(); $("menuPanel").classList.add("hidden"); redeem(); };
  $("mFolder").onclick = (e) => { e.stopPropagation(); $("menuPanel").classList.add("hidden"); changeFolder(); };
  $("mCheckpoints").onclick = (e) => { e.stopPropagation(); $("menuPanel").classList.add("hidden"); cleanCheckpoints(); };
  fillCheckpointUsage();
  $("mLogout").onclick = () => { $("menuPanel").classList.add("hidden"); logout(); };
}

async function logout() {
  try {
    await post("/local/logout");
  } catch (_) {
    return;
  }
  location.reload();
}

async function redeem() {
  const a = await askText("输入兑换码", "", { ok: "兑换" });
  if (a == null || !a.trim()) return;
  try {
    const r = await post("/local/redeem", { code: a.trim() });
    showAlert("兑换成功，加了 " + str(r && r.credits_added != null ? r.credits_added : 0) + " 积分。");
    INFO = await local("/local/info");
    $("bal").textContent = "积分 " + str(INFO.credits);
  } catch (e) {
    showAlert("兑换失败：" + e.message);
  }
}

async function changeFolder() {
  const a = await askText("换工作目录", str(INFO.workspace), { text: "AI 只能在这个目录里干活。填一个已存在的文件夹路径：", ok: "换过去" });
  if (a == null || !a.trim()) return;
  try {
    await post("/local/workspace", { workspace: a.trim() });
    INFO = await local("/local/info");
    setWorkspaceTag(INFO.workspace);
    refreshFiles();
    refreshProcs();
  } catch (e) {
    showAlert("改不了：" + e.message);
  }
}

