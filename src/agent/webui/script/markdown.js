// ---------------------------------------------------------------------------
// Markdown documents
//
// A .md file can be read as a document. The renderer builds every element itself
// and puts all text in as text nodes, so nothing in the file is ever taken as
// markup: a tag in the file shows as its characters. Blocks are read line by
// line (fenced code, headings, rules, quotes, lists, tables, paragraphs); inside a
// block one pattern finds the next inline piece (escapes, code, links, emphasis).
// Spans are bounded in length so that a file full of stray asterisks stays fast.
// Links leave the page only for http, https and mailto addresses, always in a new
// window without a way back to this page.
//
// Owns mdDocument() and the block and inline rules behind it (the MD_* patterns).
// Calls no route.

const MD_EXT = /\.(md|markdown)$/i;
const MD_LINK_OK = /^(https?:\/\/|mailto:)/i;
const MD_LIST = /^( {0,3})([-*+]|\d{1,9}[.)])(?:[ \t]+(.*))?$/;
const MD_FENCE = /^ {0,3}(`{3,}|~{3,})[ \t]*([^`\s]*)[^`]*$/;
const MD_HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const MD_RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const MD_TABLE_SEP = /^ *\|? *:?-+:? *(\| *:?-+:? *)*\|? *$/;
const MD_INLINE = [
  String.raw`\\(?<esc>[\\\x60*_{}\[\]()#+\-.!<>~|])`,
  String.raw`(?<ticks>\x60+)(?<code>[^\x60][\s\S]{0,1000}?)\k<ticks>(?!\x60)`,
  String.raw`(?<img>!?)\[(?<ltext>[^\[\]\n]{0,500})\]\((?<lurl>[^()\s]{0,2000})(?:[ \t]+"[^"\n]{0,300}")?\)`,
  String.raw`<(?<auto>(?:https?:\/\/|mailto:)[^<>\s]{1,2000})>`,
  String.raw`(?<strong>\*\*|__)(?<stext>\S(?:[\s\S]{0,400}?\S)?)\k<strong>`,
  String.raw`~~(?<del>\S(?:[\s\S]{0,400}?\S)?)~~`,
  String.raw`(?<em>[*_])(?<etext>[^\s*_](?:[\s\S]{0,400}?[^\s\\])?)\k<em>`,
  String.raw`(?<bare>https?:\/\/[^\s<>"'()\u3000-\u303f\uff01-\uff5e]{0,2000}[^\s<>"'()\u3000-\u303f\uff01-\uff5e.,;:!?])`,
].join("|");
const MD_WORD = /[\p{L}\p{N}_]/u;
const MD_INLINE_AT = [];   // one compiled pattern per nesting depth, each with its own position

function mk(tag, cls) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  return e;
}

function mdLink(url, label) {
  const a = mk("a");
  a.href = url;
  a.target = "_blank";
  a.rel = "noopener noreferrer";
  a.title = url;
  a.textContent = label;
  return a;
}

function mdInline(parent, text, depth = 0) {
  if (depth > 12) { parent.append(text); return; }
  const re = MD_INLINE_AT[depth] || (MD_INLINE_AT[depth] = new RegExp(MD_INLINE, "gu"));
  re.lastIndex = 0;
  let at = 0;
  let m;
  while ((m = re.exec(text))) {
    const g = m.groups;
    // Underscores inside a word (snake_case, __init__) are not emphasis; the search
    // goes on from the next character.
    if ((g.strong === "__" || g.em === "_") &&
        (MD_WORD.test(text.charAt(m.index - 1)) || MD_WORD.test(text.charAt(m.index + m[0].length)))) {
      re.lastIndex = m.index + 1;
      continue;
    }
    parent.append(text.slice(at, m.index));
    at = m.index + m[0].length;
    if (g.esc !== undefined) {
      parent.append(g.esc);
    } else if (g.ticks !== undefined) {
      const c = mk("code");
      c.textContent = g.code.length > 2 && g.code.startsWith(" ") && g.code.endsWith(" ") ? g.code.slice(1, -1) : g.code;
      parent.append(c);
    } else if (g.img !== undefined) {
      const url = g.lurl.trim();
      const label = g.img ? (g.ltext ? "图片：" + g.ltext : "图片") : g.ltext;
      if (MD_LINK_OK.test(url)) {
        const a = mdLink(url, "");
        if (g.img) a.textContent = label;
        else mdInline(a, label || url, depth + 1);
        parent.append(a);
      } else {
        // Neither scripts nor local addresses become links; the words stay.
        mdInline(parent, label, depth + 1);
      }
    } else if (g.auto !== undefined) {
      parent.append(mdLink(g.auto, g.auto));
    } else if (g.strong !== undefined) {
      const b = mk("strong");
      mdInline(b, g.stext, depth + 1);
      parent.append(b);
    } else if (g.del !== undefined) {
      const d = mk("del");
      mdInline(d, g.del, depth + 1);
      parent.append(d);
    } else if (g.em !== undefined) {
      const e = mk("em");
      mdInline(e, g.etext, depth + 1);
      parent.append(e);
    } else if (g.bare !== undefined) {
      parent.append(mdLink(g.bare, g.bare));
    }
  }
  parent.append(text.slice(at));
}

function indentOf(line) {
  let n = 0;
  for (const c of line) {
    if (c === " ") n++;
    else if (c === "\t") n += 4 - (n % 4);
    else break;
  }
  return n;
}

function dedent(line, n) {
  let i = 0, w = 0;
  while (i < line.length && w < n && (line[i] === " " || line[i] === "\t")) {
    w += line[i] === "\t" ? 4 - (w % 4) : 1;
    i++;
  }
  return line.slice(i);
}

function mdCells(line) {
  let t = line.trim();
  if (t.startsWith("|")) t = t.slice(1);
  if (t.endsWith("|") && !t.endsWith("\\|")) t = t.slice(0, -1);
  return t.split(/(?<!\\)\|/).map((c) => c.trim());
}

function mdTable(parent, lines, i) {
  const head = mdCells(lines[i]);
  const aligns = mdCells(lines[i + 1]).map((c) => (c.endsWith(":") ? (c.startsWith(":") ? "center" : "right") : c.startsWith(":") ? "left" : ""));
  const wrap = mk("div", "mdTable");
  const table = mk("table");
  const row = (cells, tag) => {
    const tr = mk("tr");
    head.forEach((_, k) => {
      const td = mk(tag);
      if (aligns[k]) td.style.textAlign = aligns[k];
      mdInline(td, cells[k] || "");
      tr.append(td);
    });
    return tr;
  };
  const thead = mk("thead");
  thead.append(row(head, "th"));
  const tbody = mk("tbody");
  i += 2;
  while (i < lines.length && lines[i].trim() && lines[i].includes("|")) tbody.append(row(mdCells(lines[i++]), "td"));
  table.append(thead, tbody);
  wrap.append(table);
  parent.append(wrap);
  return i;
}

function mdList(parent, lines, i, depth) {
  const first = MD_LIST.exec(lines[i]);
  const ordered = /\d/.test(first[2]);
  const list = mk(ordered ? "ol" : "ul");
  if (ordered && parseInt(first[2], 10) !== 1) list.start = parseInt(first[2], 10);
  const base = first[1].length;
  let loose = false;
  const bodies = [];
  while (i < lines.length) {
    const m = MD_LIST.exec(lines[i]);
    if (!m || /\d/.test(m[2]) !== ordered) break;
    const inner = m[1].length + m[2].length + 1;
    const body = [m[3] || ""];
    i++;
    while (i < lines.length) {
      const l = lines[i];
      if (!l.trim()) {
        let j = i;
        while (j < lines.length && !lines[j].trim()) j++;
        if (j < lines.length && indentOf(lines[j]) >= base + 2) {
          for (; i < j; i++) body.push("");
          loose = true;
          continue;
        }
        break;
      }
      if (indentOf(l) >= base + 2) { body.push(dedent(l, inner)); i++; continue; }
      if (MD_LIST.test(l) || MD_FENCE.test(l) || MD_HEADING.test(l) || /^ {0,3}>/.test(l) || MD_RULE.test(l)) break;
      body.push(l.trim());
      i++;
    }
    bodies.push(body);
    if (i < lines.length && !lines[i].trim()) {
      let j = i;
      while (j < lines.length && !lines[j].trim()) j++;
      const next = j < lines.length ? MD_LIST.exec(lines[j]) : null;
      if (!next || /\d/.test(next[2]) !== ordered) break;
      loose = true;
      i = j;
    }
  }
  for (const body of bodies) {
    const li = mk("li");
    // A tight list holds its text directly, without paragraph spacing.
    mdBlocks(li, body, depth + 1, !loose);
    list.append(li);
  }
  parent.append(list);
  return i;
}

// Quotes and lists nest; past this depth the rest shows as plain text.
const MD_MAX_DEPTH = 24;

function mdBlocks(parent, lines, depth = 0, tight = false) {
  if (depth > MD_MAX_DEPTH) {
    const p = mk("p");
    p.textContent = lines.join("\n");
    parent.append(p);
    return;
  }
  const para = [];
  const flush = () => {
    if (!para.length) return;
    const p = tight ? parent : mk("p");
    mdInline(p, para.join("\n"));
    if (!tight) parent.append(p);
    para.length = 0;
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if (!line.trim()) { flush(); i++; continue; }
    if (para.length && /^ {0,3}(=+|-+)[ \t]*$/.test(line)) {
      const h = mk(line.trim()[0] === "=" ? "h1" : "h2");
      mdInline(h, para.join("\n"));
      para.length = 0;
      parent.append(h);
      i++;
      continue;
    }
    if ((m = MD_FENCE.exec(line))) {
      flush();
      const close = new RegExp("^ {0,3}" + (m[1][0] === "`" ? "`" : "~") + "{" + m[1].length + ",}[ \\t]*$");
      const body = [];
      for (i++; i < lines.length && !close.test(lines[i]); i++) body.push(lines[i]);
      i++;
      const pre = mk("pre");
      const code = mk("code");
      code.textContent = body.join("\n");
      if (m[2]) pre.dataset.lang = m[2];
      pre.append(code);
      parent.append(pre);
      continue;
    }
    if ((m = MD_HEADING.exec(line))) {
      flush();
      const h = mk("h" + m[1].length);
      mdInline(h, m[2] || "");
      parent.append(h);
      i++;
      continue;
    }
    if (MD_RULE.test(line)) { flush(); parent.append(mk("hr")); i++; continue; }
    if (/^ {0,3}>/.test(line)) {
      flush();
      const inner = [];
      while (i < lines.length && /^ {0,3}>/.test(lines[i])) inner.push(lines[i++].replace(/^ {0,3}> ?/, ""));
      const q = mk("blockquote");
      mdBlocks(q, inner, depth + 1);
      parent.append(q);
      continue;
    }
    if (MD_LIST.test(line) && (MD_LIST.exec(line)[3] || !para.length)) { flush(); i = mdList(parent, lines, i, depth); continue; }
    if (line.includes("|") && i + 1 < lines.length && lines[i + 1].includes("-") && MD_TABLE_SEP.test(lines[i + 1])) {
      flush();
      i = mdTable(parent, lines, i);
      continue;
    }
    if (indentOf(line) >= 4 && !para.length) {
      const body = [];
      while (i < lines.length && (indentOf(lines[i]) >= 4 || !lines[i].trim())) body.push(dedent(lines[i++], 4));
      while (body.length && !body[body.length - 1].trim()) body.pop();
      const pre = mk("pre");
      const code = mk("code");
      code.textContent = body.join("\n");
      pre.append(code);
      parent.append(pre);
      continue;
    }
    para.push(line.trim());
    i++;
  }
  flush();
}

function mdDocument(text) {
  const doc = mk("article", "mdView");
  mdBlocks(doc, String(text).replace(/\r\n?/g, "\n").split("\n"));
  return doc;
}

