/*
 * Orvantis page: the whole user interface, talking only to the local bridge
 * under /local/ on its own origin.
 *
 * The script is kept in parts (script/*.js), joined in the order listed in
 * CMakeLists.txt into this one classic script, so they share one global scope. This
 * first part owns the state the sections share: the token, the bridge's info, the
 * modes, whether a task runs, the tabs, the tool cards, the explorer's tree, the
 * newest-request counters, and $. It calls no route.
 *
 * Main selectors (kept stable for browser tests):
 *   screens        #setup  #login  #app   start-up failure card: #down (#retryBtn)
 *   setup form     #c_server #c_email #c_pw #c_dir #c_err #c_go
 *   login form     #l_sub #l_email #l_pw #l_err #l_go #l_reset
 *   header         #filesBtn (narrow windows) #brand #dirTag #histBtn #newConvBtn #bal #menuBtn   auto-mode bar: #autoBar #autoOff   offline bar: #offlineBar #offlineText #offlineRetry
 *   conversations  #convPanel #convSearch #convList .conv(.cur .damaged; data-id) .convTitle .convMeta .convSnip
 *                  .convRename .convDel #convMore   composer: #sizeTag(.over)   suggestion: .sizeHint
 *   explorer       #side (.open: the drawer of narrow windows) #scrim
 *                  #tree .trow (.dir .open .cur; title = path)   #refreshBtn #sideDlBtn #sideCloseBtn
 *   tabs           #tabs .tab (.active) .tabName .tabClose
 *   file view      #fileView #filePath #mdSwitch button[data-v=doc|src] #reloadBtn #runFileBtn #openRawBtn #dlFileBtn
 *                  #fileBody(.framed) (.codeView .ln .src, .mdView, .imgWrap img, iframe.previewFrame, .msgBox)
 *                  #output #outHead #outText
 *   conversation   #chatScroll #logWrap #welcome .ex
 *                  .msg.user .bubble   .msg.ai .bubble(.streaming)   .step(.note .err)
 *                  .tool(.running .waiting .done .failed .denied .stopped .danger) .toolTitle .toolState .toolBody
 *                  .copyBtn .toolProgress .toolOut(.bad) .more .linkBtn
 *                  .approval(.danger) .apHead .apCmd (.apText .apMore) .apBtns button[data-d=deny|allow|session]
 *   undo           .undoStepBtn (on .tool)   .step.changes .viewChangesBtn .undoTaskBtn   .step.restoreNote .redoBtn
 *                  .step.cpNote   #undoDialog .undoBody .undoList(.since .restored .deleted .recreated .lost)
 *                  .undoWarn .undoFile .undoDiff .undoGo   menu: #mCheckpoints
 *   symbols        .gl (an icon, with the character in .glt)
 *   dialogs        #dialog(data-kind=alert|confirm|prompt) .dlgBox[role=dialog] .dlgTitle .dlgText #dlgInput .dlgOk .dlgCancel
 *   composer       #footer #composer #input #scopeTag #sandboxChip(.off) #modeChip #send
 *   sandbox        .tool[data-call] .outsideBtn .sandboxNote
 *   processes      #procs #procCount #procList .proc(.ended .folded; data-id) .procName .procTime(.bad) .procCmd
 *                  .procAddr .procUrl .procOpen .procOut .procStop .procForget
 *   popups         #modePanel .opt.modeOpt(.cur)   #menuPanel #mExt #mRedeem #mFolder #mCheckpoints #mLogout
 *                  #extPanel #extClose #skillSrc #skillAdd #mcpName #mcpCmd #mcpArgs #mcpAdd
 *                  #mcpUrl #mcpHeader #mcpAddUrl #extErr
 *                  .xrow.skill / .xrow.server with .xname, .xdesc and button.rm
 */
"use strict";

const TOKEN = "__LOCAL_TOKEN__";
let INFO = {};
let MODES = [];
let CUR_MODE = "always";
let BUSY = false;
let TABS = [{ id: "chat", kind: "chat", name: "对话" }];
let ACTIVE = "chat";
let CURRENT_FILE = null;
const COLLAPSED = new Set();
const TOOL_CARDS = new Map();
const POPUPS = ["modePanel", "menuPanel", "extPanel", "convPanel"];

let TREE = [];          // last tree drawn, for redraws on folder clicks
let TREE_ROWS = [];     // flat node list behind the rows of #tree
let FILE_SEQ = 0;       // newest file read; older replies are dropped
let EXT_SEQ = 0;        // newest sheet load; older loads are dropped

const $ = (id) => document.getElementById(id);

