// ---------------------------------------------------------------------------
// Popups
//
// Owns opening, closing and placing the popups listed in POPUPS (one open at a time,
// closed by a click outside or Escape) and keeps them aligned when the window changes.
// Calls no route.

// The control each popup was opened from, for placing it and for the focus to go
// back to.
const POPUP_OPENER = new Map();

function openPopup(id, opener = null) {
  for (const p of POPUPS) if (p !== id) $(p).classList.add("hidden");
  const el = $(id);
  POPUP_OPENER.set(id, opener);
  el.classList.remove("hidden");
  alignPopup(el);
}

function hidePopups() {
  for (const p of POPUPS) $(p).classList.add("hidden");
}

// A popup opened from the header hangs below its button, lined up with the button's
// nearer edge; its top stays put while its content grows or shrinks (a search that
// narrows the list). The others sit over the composer box (see alignOverComposer).
function alignPopup(el) {
  const opener = POPUP_OPENER.get(el.id);
  if (opener && opener.isConnected && $("hdr").contains(opener)) alignBelow(el, opener);
  else alignOverComposer(el);
}

function alignBelow(el, opener) {
  const W = window.innerWidth, H = window.innerHeight;
  const b = opener.getBoundingClientRect();
  const w = el.offsetWidth || Math.min(560, W - 32);
  let left = b.left + b.width / 2 > W / 2 ? b.right - w : b.left;
  left = Math.max(8, Math.min(left, W - 8 - w));
  const top = Math.round(b.bottom + 6);
  el.classList.add("noArrow", "below");
  el.style.left = Math.round(left) + "px";
  el.style.top = top + "px";
  el.style.bottom = "auto";
  el.style.maxHeight = Math.max(120, H - top - 12) + "px";
}

// Centres a popup over the composer box (not the window: the side panel
// would push it off the input) with its lower edge 8 px above the box. The
// position is a left offset because the entrance animation owns `transform`.
function alignOverComposer(el) {
  const W = window.innerWidth, H = window.innerHeight;
  el.classList.remove("below");
  el.style.top = "";
  let r = $("composer").getBoundingClientRect();
  const composerShown = r.width > 0 && r.height > 0;
  if (!composerShown) {
    // A file tab hides the composer; the popups then sit at the bottom of the
    // right-hand area instead.
    const rr = $("right").getBoundingClientRect();
    r = { left: rr.width ? rr.left : 0, width: rr.width || W, top: H - 14 };
  }
  el.classList.toggle("noArrow", !composerShown);
  const w = el.offsetWidth || Math.min(720, W - 32);
  let left = Math.round(r.left + r.width / 2 - w / 2);
  left = Math.max(Math.min(left, W - 16 - w), Math.min(16, Math.max(0, (W - w) / 2)));
  el.style.left = Math.round(left) + "px";
  el.style.bottom = Math.round(H - r.top + 8) + "px";
  // Never let the popup reach above the window's top edge; its content scrolls.
  const room = Math.max(120, Math.round(r.top - 8 - 12));
  el.style.maxHeight = el.id === "extPanel" ? Math.min(Math.round(H * 0.62), 560, room) + "px" : room + "px";
}

function alignVisiblePopups() {
  for (const p of POPUPS) {
    const el = $(p);
    if (el && !el.classList.contains("hidden")) alignPopup(el);
  }
}

document.addEventListener("click", (e) => {
  if (!$("app")) return;                 // the start-up failure card replaced everything
  const path = e.composedPath();         // taken at dispatch, so it still holds nodes a handler removed
  if (path.includes($("modeChip")) || path.includes($("menuBtn")) || path.includes($("histBtn"))) return;
  for (const p of POPUPS) {
    const el = $(p);
    if (!el.classList.contains("hidden") && path.includes(el)) return;
  }
  hidePopups();
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && $("app")) {
    hidePopups();
    setDrawer(false);
  }
});
window.addEventListener("resize", () => {
  if (!$("app")) return;
  autoGrow();
  alignVisiblePopups();
});

