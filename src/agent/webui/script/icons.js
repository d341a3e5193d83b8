// ---------------------------------------------------------------------------
// Icons: line drawings on a 24-unit grid, stroked in the current colour.
//
// Owns ICON (the line drawings), GLYPH (which characters of the page's texts are
// drawn as icons) and the two ways to draw: ic() for an icon, glyph() for text whose
// symbols become icons. Calls no route.

const ICON = {
  chevron: '<path d="M9 6l6 6-6 6"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  img: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><circle cx="9" cy="10" r="1.8"/><path d="M21 16l-5-5-9 9"/>',
  web: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9s1.3-6.4 3.8-9z"/>',
  code: '<path d="M8 8l-4 4 4 4"/><path d="M16 8l4 4-4 4"/><path d="M13.5 5l-3 14"/>',
  table: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M3 10h18M3 15h18M9.5 10v10"/>',
  folderOpen: '<path d="M4 19V6a2 2 0 0 1 2-2h3.5l2 2.5H18a2 2 0 0 1 2 2V10"/><path d="M4 19l2.6-7.4A2 2 0 0 1 8.5 10.2H21l-2.8 7.6a2 2 0 0 1-1.9 1.2z"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  term: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M7 9.5l3 2.5-3 2.5"/><path d="M12.5 15H17"/>',
  pen: '<path d="M4 20h4.2L19.5 8.7a2.9 2.9 0 0 0-4.2-4.2L4 15.8z"/><path d="M13.5 6.5l4 4"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11"/><path d="M4.5 6h.01M4.5 12h.01M4.5 18h.01"/>',
  trash: '<path d="M4 7h16"/><path d="M9.5 7V4.5h5V7"/><path d="M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12"/><path d="M10 11v6M14 11v6"/>',
  zap: '<path d="M13 2.5L4.5 13.5H11l-1 8 8.5-11H12z"/>',
  plug: '<path d="M9 2.5V7M15 2.5V7"/><path d="M6 7h12v3.5a6 6 0 0 1-12 0z"/><path d="M12 16.5v5"/>',
  alert: '<path d="M10.3 4.2L2.2 18a2 2 0 0 0 1.7 3h16.2a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z"/><path d="M12 9.5v4M12 17h.01"/>',
  copy: '<rect x="9" y="9" width="12" height="12" rx="2.2"/><path d="M5.5 15H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2v.5"/>',
  stop: '<rect x="5.5" y="5.5" width="13" height="13" rx="2.2" fill="currentColor"/>',
  send: '<path d="M21.5 2.5L10.5 13.5"/><path d="M21.5 2.5l-7 19-4-8-8-4z"/>',
  play: '<path d="M7 4.5l12.5 7.5L7 19.5z"/>',
  ext: '<path d="M14 4h6v6"/><path d="M20 4l-9 9"/><path d="M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10"/>',
  dl: '<path d="M12 4v11"/><path d="M7 10.5l5 5 5-5"/><path d="M5 20h14"/>',
  refresh: '<path d="M20 11.5A8 8 0 0 0 5.6 7.2L4 9"/><path d="M4 4v5h5"/><path d="M4 12.5a8 8 0 0 0 14.4 4.3L20 15"/><path d="M20 20v-5h-5"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>',
  folder: '<path d="M3.5 18.5v-12a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2v9.5a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>',
  cmd: '<path d="M9 9V6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z"/>',
  check: '<path d="M4.5 12.5l5 5 10-11"/>',
  cross: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  history: '<path d="M3.5 12a8.5 8.5 0 1 0 2.5-6"/><path d="M3 4v4.5h4.5"/><path d="M12 7.5V12l3 2"/>',
  bulb: '<path d="M9 18h6M10 21.5h4"/><path d="M12 2.5a6.5 6.5 0 0 0-3.8 11.8c.5.4.8 1 .8 1.6V16h6v-.1c0-.6.3-1.2.8-1.6A6.5 6.5 0 0 0 12 2.5z"/>',
};

// Symbols in the page's own texts are drawn as icons: machines without an emoji
// font would show them as empty boxes. The character stays in the text, out of
// sight, so the text reads and copies as written.
const GLYPH = { "⏹": ["stop", 12], "💡": ["bulb", 14], "⚠": ["alert", 14], "✓": ["check", 13], "✗": ["cross", 13] };
const GLYPH_LEAD = /^( *)(⏹|💡|⚠|✓|✗)/u;

function glyph(ch) {
  const g = GLYPH[ch];
  return '<span class="gl gl-' + g[0] + '">' + ic(g[0], g[1]) + '<span class="glt">' + ch + "</span></span>";
}

function ic(name, size = 15, cls = "") {
  return '<svg class="i' + (cls ? " " + cls : "") + '" width="' + size + '" height="' + size +
    '" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round"' +
    ' stroke-linejoin="round" aria-hidden="true">' + (ICON[name] || "") + "</svg>";
}

