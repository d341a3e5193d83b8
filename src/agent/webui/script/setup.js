// ---------------------------------------------------------------------------
// Setup and login
//
// Owns the setup and login forms and the reset back to setup. Calls /local/setup,
// /local/login, /local/forget and /local/info.

async function doSetup() {
  const err = $("c_err"), btn = $("c_go");
  err.textContent = "";
  const server = $("c_server").value.trim();
  const email = $("c_email").value.trim();
  const password = $("c_pw").value;
  const workspace = $("c_dir").value.trim();
  if (!server) { err.textContent = "请填服务器地址"; return; }
  if (!email) { err.textContent = "请填邮箱"; return; }
  if (chars(password).length < 8) { err.textContent = "密码至少 8 位"; return; }
  btn.disabled = true;
  btn.textContent = "正在连接…";
  try {
    await post("/local/setup", { server, email, password, workspace });
    INFO = await local("/local/info");
    enterApp();
  } catch (e) {
    err.textContent = e.message;
  } finally {
    btn.disabled = false;
    btn.textContent = "开始使用";
  }
}

async function doLogin() {
  const err = $("l_err"), btn = $("l_go");
  err.textContent = "";
  btn.disabled = true;
  btn.textContent = "登录中…";
  try {
    await post("/local/login", { email: $("l_email").value.trim(), password: $("l_pw").value });
    INFO = await local("/local/info");
    enterApp();
  } catch (e) {
    err.textContent = e.message;
  } finally {
    btn.disabled = false;
    btn.textContent = "登录";
  }
}

async function resetServer() {
  if (!(await askConfirm("换一个服务器？", "当前的账号信息会被清掉。", { ok: "换服务器", danger: true }))) return;
  try {
    await post("/local/forget");
  } catch (_) {
    return;
  }
  location.reload();
}

