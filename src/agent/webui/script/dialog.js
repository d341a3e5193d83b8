// ---------------------------------------------------------------------------
// Dialogs
//
// Owns the page's own alert, confirm and prompt: a box over the page that holds the
// focus while it is open (Tab and Shift+Tab cycle inside it, the rest of the page is
// inert), where Enter confirms and Escape cancels, and which hands the focus back to
// the control that opened it. Each returns a Promise; one box is shown at a time, and
// a second waits for the first to close. holdFocus() is the part that keeps the focus,
// for the page's larger dialogs too. Calls no route.
//
// showAlert(text, title)                   → undefined once read
// askConfirm(title, text, {ok, danger})    → true, or false when cancelled
// askText(title, value, {text, ok, placeholder}) → the text typed, or null when cancelled

let DIALOG_QUEUE = Promise.resolve();

function showAlert(text, title = "") {
  return openDialog({ kind: "alert", title, text });
}

function askConfirm(title, text = "", opts = {}) {
  return openDialog({ ...opts, kind: "confirm", title, text });
}

function askText(title, value = "", opts = {}) {
  return openDialog({ ...opts, kind: "prompt", title, value });
}

function openDialog(opts) {
  // The control that asked, taken now: a menu that asked closes at once, and its
  // button would be hidden by the time the box is drawn. One that asked from inside
  // the box before is gone with it; the focus is taken when this box is drawn then.
  const asker = focusedControl();
  const opener = asker && !asker.closest(".dlgLayer") ? asker : null;
  const shown = DIALOG_QUEUE.then(() => new Promise((resolve) => drawDialog(opts, opener || focusedControl(), resolve)));
  DIALOG_QUEUE = shown;
  return shown;
}

function focusedControl() {
  const a = document.activeElement;
  return a && a !== document.body ? a : null;
}

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), textarea:not(:disabled), [href], [tabindex]:not([tabindex='-1'])";

function drawDialog(opts, opener, resolve) {
  const layer = document.createElement("div");
  layer.id = "dialog";
  layer.className = "dlgLayer";
  layer.dataset.kind = opts.kind;
  layer.innerHTML =
    '<div class="dlgBox" role="dialog" aria-modal="true">' +
    '<h2 class="dlgTitle" id="dlgTitle"></h2><p class="dlgText" id="dlgText"></p>' +
    '<input id="dlgInput" class="dlgInput" type="text" spellcheck="false" autocomplete="off">' +
    '<div class="dlgBtns"><button class="btn ghost dlgCancel">取消</button><button class="btn primary dlgOk"></button></div></div>';
  const box = layer.querySelector(".dlgBox");
  const title = layer.querySelector(".dlgTitle"), text = layer.querySelector(".dlgText");
  const input = layer.querySelector(".dlgInput");
  const ok = layer.querySelector(".dlgOk"), cancel = layer.querySelector(".dlgCancel");
  title.textContent = str(opts.title);
  text.textContent = str(opts.text);
  if (!opts.title) title.remove();
  if (!opts.text) text.remove();
  // The first line read out is the title; an alert without one is labelled by its text.
  box.setAttribute("aria-labelledby", opts.title ? "dlgTitle" : "dlgText");
  if (opts.title && opts.text) box.setAttribute("aria-describedby", "dlgText");
  if (opts.kind === "prompt") {
    input.value = str(opts.value);
    input.placeholder = str(opts.placeholder);
    input.setAttribute("aria-labelledby", "dlgTitle");
  } else {
    input.remove();
  }
  if (opts.kind === "alert") cancel.remove();
  ok.textContent = opts.ok || (opts.kind === "alert" ? "知道了" : "确定");
  if (opts.danger) ok.className = "btn danger dlgOk";

  document.body.appendChild(layer);
  let release = null;
  const close = (answer) => {
    layer.remove();
    release();
    resolve(answer);
  };
  const confirmIt = () => close(opts.kind === "prompt" ? input.value : opts.kind === "confirm" ? true : undefined);
  const cancelIt = () => close(opts.kind === "prompt" ? null : opts.kind === "confirm" ? false : undefined);
  ok.onclick = confirmIt;
  cancel.onclick = cancelIt;
  release = holdFocus(layer, box, opener, (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      cancelIt();
    } else if (e.key === "Enter" && !e.isComposing && !e.shiftKey) {
      // A focused button takes Enter as its own click ("取消" cancels).
      if (e.target.tagName === "BUTTON") return;
      e.preventDefault();
      confirmIt();
    }
  }, cancelIt);
  if (input.isConnected) {
    input.focus();
    input.select();
  } else {
    ok.focus();
  }
}

// Holds the focus in `layer` (a shade over the page with `box` in it) until the function
// it returns is called: the rest of the page is inert, Tab and Shift+Tab cycle through
// the box, and neither keys nor clicks reach the page's own handlers (Escape closing a
// popup, Ctrl+Enter sending; a popup the box was opened from stays open). `onKey` sees
// every other key; `onShade` is called for a click on the shade. The returned function
// gives the focus back to `opener`.
function holdFocus(layer, box, opener, onKey, onShade) {
  const popup = opener && opener.closest(".popup");
  const inerted = [];
  for (const el of document.body.children) {
    if (el !== layer && !el.inert) {
      el.inert = true;
      inerted.push(el);
    }
  }
  const first = () => box.querySelector(FOCUSABLE);
  const keep = (e) => {
    if (!layer.contains(e.target) && first()) first().focus();
  };
  document.addEventListener("focusin", keep, true);
  let downOnShade = false;
  layer.addEventListener("mousedown", (e) => { downOnShade = e.target === layer; });
  layer.addEventListener("click", (e) => {
    e.stopPropagation();
    if (e.target === layer && downOnShade && onShade) onShade();
  });
  layer.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key !== "Tab") {
      onKey(e);
      return;
    }
    const all = [...box.querySelectorAll(FOCUSABLE)];
    if (!all.length) return;
    const i = all.indexOf(document.activeElement);
    const next = e.shiftKey ? (i <= 0 ? all.length - 1 : i - 1) : (i < 0 || i === all.length - 1 ? 0 : i + 1);
    e.preventDefault();
    all[next].focus();
  });
  return () => {
    document.removeEventListener("focusin", keep, true);
    for (const el of inerted) el.inert = false;
    returnFocus(opener, popup);
  };
}

// Back to the control that opened the box; when that sat in a popup that has closed
// meanwhile, to the control that opened the popup.
function returnFocus(opener, openerPopup) {
  const shown = (el) => el && el.isConnected && el.getClientRects().length > 0;
  if (shown(opener)) {
    opener.focus();
  } else if (openerPopup && shown(POPUP_OPENER.get(openerPopup.id))) {
    POPUP_OPENER.get(openerPopup.id).focus();
  }
}
