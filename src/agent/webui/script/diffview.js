// ---------------------------------------------------------------------------
// Change views
//
// Draws what a file change will do, or did: the diff of a write or an edit (numbered
// lines, − and + coloured, "+a −r" in its head), what a deletion removes (size, line
// count, first lines), or one line for a binary or very large file. The approval cards
// show it before the user allows the change, the tool cards under "查看改动" after it
// ran; both get the view the bridge worked out against the file at the time. Long
// diffs show their first DIFF_FOLD changed lines until expanded. Calls no route; every
// text from the file enters as a text node.

const DIFF_FOLD = 40;  // changed lines shown before "展开全部"

// The rows of a view's unified text: {k: "hunk" | "ctx" | "add" | "del" | "eof", o, n, t}
// with the old and new line numbers taken from the hunk headers.
function diffRows(text) {
  const rows = [];
  let o = 0, n = 0;
  const lines = str(text).split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  for (const line of lines) {
    const h = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (h) {
      o = +h[1]; n = +h[2];
      // A side that starts empty counts from the line after its start.
      if (o === 0) o = 1;
      if (n === 0) n = 1;
      rows.push({ k: "hunk", t: line });
      continue;
    }
    const c = line.charAt(0), t = line.slice(1);
    if (c === "+") rows.push({ k: "add", o: "", n: n++, t });
    else if (c === "-") rows.push({ k: "del", o: o++, n: "", t });
    else if (c === "\\") rows.push({ k: "eof", o: "", n: "", t });
    else rows.push({ k: "ctx", o: o++, n: n++, t });
  }
  return rows;
}

function diffRow(r) {
  const tr = document.createElement("tr");
  tr.className = "d" + r.k;
  const sign = { add: "+", del: "−", ctx: " ", hunk: "", eof: "" }[r.k];
  for (const v of [r.o, r.n, sign]) {
    const td = document.createElement("td");
    td.className = "dn";
    td.textContent = v === undefined ? "" : String(v);
    tr.appendChild(td);
  }
  const td = document.createElement("td");
  td.className = "dt";
  td.textContent = r.t;
  tr.appendChild(td);
  return tr;
}

function countBadge(cls, text) {
  const b = document.createElement("span");
  b.className = "dcount " + cls;
  b.textContent = text;
  return b;
}

// The element for a change view. `onOpen`, when given, is called once the whole of a
// folded diff has been shown. The element's `folded` is true while part of it is hidden.
function changeView(change, onOpen) {
  const c = change && typeof change === "object" ? change : {};
  const kind = str(c.kind);
  const box = document.createElement("div");
  box.className = "chg";
  const head = document.createElement("div");
  head.className = "chgHead";
  const path = document.createElement("span");
  path.className = "chgPath";
  path.textContent = str(c.path);
  head.appendChild(path);
  const what = { create: "新文件", delete: "删除", same: "内容没有变化" }[kind];
  if (what) head.appendChild(countBadge(kind === "delete" ? "del" : "", what));
  if (typeof c.added === "number" && kind !== "same") head.appendChild(countBadge("add", "+" + c.added));
  if (typeof c.removed === "number" && kind !== "same" && kind !== "create") head.appendChild(countBadge("del", "−" + c.removed));
  box.appendChild(head);
  box.folded = false;

  const line = (cls, text) => {
    const d = document.createElement("div");
    d.className = cls;
    d.textContent = text;
    box.appendChild(d);
    return d;
  };
  if (c.summary != null) {
    line("chgNote", str(c.summary));
    return box;
  }
  if (kind === "delete") {
    if (c.folder === true) {
      line("chgNote", "文件夹，里面有 " + (Number(c.files) || 0) + " 个文件，共 " + sizeText(c.size));
    } else {
      line("chgNote", sizeText(c.size) + " · " + (Number(c.line_count) || 0) + " 行");
    }
    const rows = str(c.head).split("\n");
    if (rows.length && rows[rows.length - 1] === "") rows.pop();
    const table = document.createElement("table");
    table.className = "dtab";
    rows.forEach((t, i) => table.appendChild(diffRow({ k: c.folder === true ? "ctx" : "del", o: c.folder === true ? "" : i + 1, n: "", t })));
    if (rows.length) box.appendChild(table);
    const total = c.folder === true ? Number(c.entries) || 0 : Number(c.line_count) || 0;
    if (total > rows.length) line("chgNote", "……还有 " + (total - rows.length) + (c.folder === true ? " 项" : " 行"));
    return box;
  }

  const rows = diffRows(c.diff);
  if (!rows.length) return box;
  // The rows up to and with the DIFF_FOLD-th changed line.
  let shown = rows.length, changed = 0;
  for (let i = 0; i < rows.length; i++) {
    if (rows[i].k === "add" || rows[i].k === "del") changed++;
    if (changed === DIFF_FOLD) { shown = i + 1; break; }
  }
  const table = document.createElement("table");
  table.className = "dtab";
  const draw = (upTo) => {
    table.textContent = "";
    for (let i = 0; i < upTo; i++) table.appendChild(diffRow(rows[i]));
  };
  draw(shown);
  // The rows scroll within the view, so the card's buttons stay near its head.
  const body = document.createElement("div");
  body.className = "dbody";
  body.appendChild(table);
  box.appendChild(body);
  const cut = Number(c.cut) || 0;
  const cutNote = () => line("chgNote", "改动太长，后面还有 " + cut + " 行没有传到页面");
  if (shown < rows.length) {
    box.folded = true;
    const total = Number(c.lines) || rows.length;
    const foldText = "展开全部（共 " + total + " 行）";
    const more = document.createElement("div");
    more.className = "chgMore";
    const link = document.createElement("button");
    link.className = "linkBtn";
    link.textContent = foldText;
    let open = false, note = null;
    link.onclick = () => {
      open = !open;
      draw(open ? rows.length : shown);
      link.textContent = open ? "收起" : foldText;
      if (open && cut && !note) note = cutNote();
      if (note) note.classList.toggle("hidden", !open);
      if (open && box.folded) {
        box.folded = false;
        if (onOpen) onOpen();
      }
    };
    more.appendChild(link);
    box.appendChild(more);
  } else if (cut) {
    cutNote();
  }
  return box;
}
