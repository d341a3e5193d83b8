// ---------------------------------------------------------------------------
// Shared helpers
//
// Owns what every section leans on: esc() before anything becomes markup, the small
// text helpers (baseName, str, chars, isNum, sizeText, balText), local() and post(), the
// one way to call the bridge's JSON routes with the token, and show() for the three
// screens. Calls whatever route it is given.

// Everything that comes from the bridge, the workspace, the control plane or
// the user goes through esc() before it becomes markup; quotes are escaped
// too, so the same function is safe inside double-quoted attributes.
function esc(s) {
  return String(s == null ? "" : s)
    .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

function baseName(p) {
  if (p == null) return "";
  const s = String(p);
  const i = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return i < 0 ? s : s.slice(i + 1);
}

function str(v) {
  if (v == null) return "";
  return typeof v === "string" ? v : (typeof v === "object" ? JSON.stringify(v) : String(v));
}

const chars = (s) => Array.from(s);   // counts and cuts by code point, never inside a pair

const isNum = (v) => typeof v === "number" && Number.isFinite(v);

// A size in bytes, for the live-output notes and the sizes of conversations.
function sizeText(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + " 字节";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
  if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + " MB";
  return (n / 1024 / 1024 / 1024).toFixed(2) + " GB";
}

function balText(c) {
  return isNum(c) && c >= 0 ? "积分 " + c : "离线";
}

function headers() {
  return { "Content-Type": "application/json", "X-Local-Token": TOKEN };
}

// The bridge's request-validation failures put a list of objects in
// `detail`; those are flattened into one readable line.
function detailText(d) {
  if (d == null) return "";
  if (typeof d === "string") return d;
  if (Array.isArray(d)) {
    return d.map((x) => (x && typeof x === "object") ? str(x.msg != null ? x.msg : x) : str(x))
      .filter(Boolean).join("；");
  }
  if (typeof d === "object") return str(d.message != null ? d.message : d);
  return String(d);
}

async function failMessage(r) {
  let detail = "";
  try { const j = await r.json(); detail = detailText(j && j.detail); } catch (_) { /* not JSON */ }
  return detail || r.statusText || ("HTTP " + r.status);
}

// The one way to call the bridge's JSON routes.
async function local(path, opts = {}) {
  const method = opts.method || "GET";
  const init = { method, headers: headers() };
  if (method !== "GET") init.body = opts.body === undefined ? "{}" : JSON.stringify(opts.body);
  let r;
  try {
    r = await fetch(path, init);
  } catch (_) {
    throw new Error("连不上本地服务");
  }
  if (!r.ok) throw new Error(await failMessage(r));
  return r.json();
}

function post(path, body) { return local(path, { method: "POST", body }); }

function show(which) {
  for (const id of ["setup", "login", "app"]) $(id).classList.toggle("hidden", id !== which);
}

function setWorkspaceTag(ws) {
  const t = $("dirTag");
  const name = baseName(ws);
  t.textContent = name || "—";
  t.title = ws == null ? "" : String(ws);
}

