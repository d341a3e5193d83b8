// ---------------------------------------------------------------------------
// Popups
//
// Owns opening, closing and placing the popups listed in POPUPS (one open at a time,
// closed by a click outside or Escape) and keeps them aligned when the window changes.
// Calls no route.

function openPopup(id) {
  for (const p of POPUPS) if (p !== id) $(p).classList.add("hidden");
  const el = $(id);
  el.classList.remove("hidden");
  alignPopup(el);
}

function hidePopups() {
  for (const p of POPUPS) $(p).classList.add("hidden");
}

// Centres a popup over the composer box (not the window: the side panel
// would push it off the input) with its lower edge 8 px above the box. The
// position is a left offset because the entrance animation owns `transform`.
function alignPopup(el) {
  const W = window.innerWidth, H = window.innerHeight;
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

