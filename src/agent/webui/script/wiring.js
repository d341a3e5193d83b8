// ---------------------------------------------------------------------------
// Wiring
//
// Owns the handlers of the fixed elements of the markup and the call to boot(); it is
// the last part, so every function it names is defined. Calls no route itself.

$("c_go").onclick = doSetup;
$("l_go").onclick = doLogin;
$("l_pw").addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); $("l_go").click(); }
});
$("l_reset").onclick = resetServer;

$("input").addEventListener("input", autoGrow);
$("input").addEventListener("keydown", (e) => {
  if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); send(); }
});
$("send").onclick = () => { if (BUSY) stopRun(); else send(); };
$("offlineRetry").onclick = retryOnline;
$("modeChip").onclick = (e) => { e.stopPropagation(); renderModePanel(); openPopup("modePanel", $("modeChip")); };
$("autoOff").onclick = () => switchMode("always");
$("menuBtn").onclick = (e) => {
  e.stopPropagation();
  const p = $("menuPanel");
  renderMenu();
  if (p.classList.contains("hidden")) openPopup("menuPanel", $("menuBtn"));
  else p.classList.add("hidden");
};
$("refreshBtn").onclick = refreshFiles;
$("histBtn").onclick = (e) => { e.stopPropagation(); openConversationPanel(); };
$("newConvBtn").onclick = newConversation;
$("sizeTag").onclick = changeSizeHint;
let CONV_SEARCH_TIMER = null;
$("convSearch").addEventListener("input", () => {
  clearTimeout(CONV_SEARCH_TIMER);
  CONV_SEARCH_TIMER = setTimeout(() => loadConversationList(false), 200);
});
$("filesBtn").onclick = () => setDrawer(!$("side").classList.contains("open"));
$("scrim").onclick = () => setDrawer(false);
$("sideCloseBtn").onclick = () => setDrawer(false);
$("sideDlBtn").onclick = downloadFile;
NARROW.addEventListener("change", () => { if ($("app") && !NARROW.matches) setDrawer(false); });
$("mdSwitch").addEventListener("click", (e) => {
  const b = e.target.closest("button");
  if (b) showTextAs(b.dataset.v);
});
$("tree").addEventListener("click", onTreeClick);
$("tabs").addEventListener("click", onTabsClick);
$("runFileBtn").onclick = runFile;
$("openRawBtn").onclick = openRaw;
$("reloadBtn").onclick = reloadPreview;
$("dlFileBtn").onclick = downloadFile;

boot();
