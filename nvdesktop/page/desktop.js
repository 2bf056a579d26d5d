// The desktop page: draws every window nvdesktop pushes (one "state" event
// per change, the whole desktop as JSON) and sends a person's clicks and keys
// back to /input, which hands them to the program through the input API.
// Nothing here changes a program's state by itself: what the page shows is
// always what the program reports.
'use strict';

const TITLE_H = 22;       // title bar, page-side only
const MENU_H = 20;
const LIST_HEADER = 20;   // the list view's own geometry (platform/controls)
const LIST_ROW = 16;
const HOVER_MS = 400;

const desktop = document.getElementById('desktop');
const statusLine = document.getElementById('status');

let state = { windows: [] };
const zorder = [];          // top-level hwnds, bottom first
const moved = new Map();    // hwnd -> [dx, dy] a person dragged the window by
const listScroll = new Map();  // list hwnd -> the top row the page asked for
let focusHwnd = null;       // the control that has the page's keyboard
let openMenu = null;

// --- Talking to nvdesktop ---------------------------------------------------

// One request at a time per program, in the order a person acted: keys
// typed quickly must reach the program in their order, and a program that
// does not answer must not hold up the input of the others.
const inputs = new Map();     // pid -> the promise of its last request
const processOf = new Map();  // hwnd -> pid, from the last state

function send(hwnd, what, extra) {
  const body = JSON.stringify(Object.assign({ hwnd: hwnd, do: what }, extra || {}));
  const pid = processOf.get(hwnd);
  const next = (inputs.get(pid) || Promise.resolve()).then(() => fetch('/input', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body,
  })).catch(() => {});
  inputs.set(pid, next);
  return next;
}

function noteProcesses(w) {
  processOf.set(w.hwnd, w.pid);
  for (const child of w.children || []) noteProcesses(child);
}

function connect() {
  const events = new EventSource('/events');
  events.addEventListener('state', (e) => {
    state = JSON.parse(e.data);
    processOf.clear();
    for (const w of state.windows) noteProcesses(w);
    render();
  });
  events.onopen = () => { statusLine.textContent = 'connected'; statusLine.className = ''; };
  events.onerror = () => { statusLine.textContent = 'disconnected: retrying'; statusLine.className = 'offline'; };
}

// --- The class's own state, as the window-tree dump writes it ---------------

// A quoted dump string at s[i] ('"'): [text, index after it].
function unquote(s, i) {
  let out = '';
  for (i = i + 1; i < s.length; i++) {
    const c = s[i];
    if (c === '"') return [out, i + 1];
    if (c === '\\' && i + 1 < s.length) {
      const n = s[++i];
      if (n === 'n') out += '\n';
      else if (n === 'r') out += '\r';
      else if (n === 't') out += '\t';
      else if (n === 'x') { out += String.fromCharCode(parseInt(s.substr(i + 1, 2), 16)); i += 2; }
      else out += n;
    } else {
      out += c;
    }
  }
  return [out, i];
}

function quotedAfter(s, marker) {
  const at = s.indexOf(marker);
  return at < 0 ? null : unquote(s, at + marker.length)[0];
}

function parseList(text) {
  const lines = text.split('\n');
  const head = lines[0];
  const list = { view: (/view=(\S+)/.exec(head) || [])[1], count: +((/items=(\d+)/.exec(head) || [0, 0])[1]),
                 columns: [], rows: new Map(), tip: null, top: 0 };
  const tip = /tip="/.exec(head);
  if (tip) {
    const [text2, after] = unquote(head, tip.index + 4);
    const on = /^ on (\d+)/.exec(head.slice(after));
    if (on) list.tip = { text: text2, row: +on[1] };
  }
  let first = true;
  for (const raw of lines.slice(1)) {
    const line = raw.trim();
    if (line.startsWith('columns:')) {
      const re = /"((?:[^"\\]|\\.)*)"\((\d+)\)/g;
      let m;
      while ((m = re.exec(line)) !== null) list.columns.push({ text: unquote('"' + m[1] + '"', 0)[0], width: +m[2] });
    } else if (line.startsWith('row ')) {
      const m = /^row (\d+): /.exec(line);
      if (!m) continue;
      let i = m[0].length;
      const cells = [];
      while (line[i] === '"') {
        const [cell, after] = unquote(line, i);
        cells.push(cell);
        i = after;
        if (line.startsWith(' | ', i)) i += 3; else break;
      }
      const flags = line.slice(i);
      const row = { cells: cells, selected: / selected/.test(flags), focused: / focused/.test(flags),
                    stateImage: +((/state-image=(\d+)/.exec(flags) || [0, 0])[1]),
                    icon: (/ icon=(0x[0-9a-f]+)/.exec(flags) || [])[1] };
      list.rows.set(+m[1], row);
      if (first) { list.top = +m[1]; first = false; }
    }
  }
  return list;
}

// --- Drawing ----------------------------------------------------------------
//
// Each window of the desktop (a frame or a control) is one element, found
// again by its handle at every state. A new state changes only the elements
// whose own window changed, in place: an element under the pointer survives
// a change anywhere else, and keeps its identity when only its text or state
// changed, so a click that spans a state is never lost. Listeners are set
// once per element and read the window's current state from it (e._w).

const drawn = new Map();  // hwnd -> its element

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function place(e, rect) {
  e.style.left = rect[0] + 'px';
  e.style.top = rect[1] + 'px';
  e.style.width = rect[2] + 'px';
  e.style.height = rect[3] + 'px';
}

// What a window shows by itself, without its children: equal for two
// states means its element needs no change.
function ownState(w) {
  const own = Object.assign({}, w);
  delete own.children;
  return JSON.stringify(own);
}

function plain(text) { return text.replace(/&(.)/g, '$1'); }

// A click's point in the control's own client coordinates.
function clientPoint(ev, control) {
  const r = control.getBoundingClientRect();
  return { x: Math.max(0, Math.round(ev.clientX - r.left)), y: Math.max(0, Math.round(ev.clientY - r.top)) };
}

// A menu at page point x, y; `parent`: the menu whose submenu this is (it
// takes the parent's place, as the same menu).
function drawMenu(items, x, y, choose, parent) {
  const box = el('div', 'dropdown');
  if (parent && parent.classList.contains('popupmenu')) {
    box.classList.add('popupmenu');
    box._owner = parent._owner;
    closeMenu();
  } else {
    closeMenuByClick();  // one menu at a time: a program's shortcut menu open now is dismissed
  }
  box.style.left = x + 'px';
  box.style.top = y + 'px';
  for (const item of items) {
    if (item.separator) { box.appendChild(el('div', 'sep')); continue; }
    const row = el('div', 'item' + (item.grayed ? ' grayed' : '') + (item.checked ? ' checked' : '') +
                   (item.default ? ' default' : ''), plain(item.text) + (item.items ? '  ▸' : ''));
    row.dataset.id = item.id === undefined ? '' : item.id;
    row.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (item.grayed) return;
      if (item.items) { const r = row.getBoundingClientRect(); drawMenu(item.items, r.right, r.top, choose, box); return; }
      closeMenu();
      choose(item.id);
    });
    box.appendChild(row);
  }
  document.body.appendChild(box);
  openMenu = box;
  return box;
}

function closeMenu() {
  if (openMenu) openMenu.remove();
  openMenu = null;
}

// --- Controls: listeners set once (make*), drawing redone on a change (draw*)

function buttonKind(w) { return w.state.split(' ')[0]; }

function makeButton(e) {
  e.addEventListener('click', (ev) => {
    if (buttonKind(e._w) !== 'group-box') send(e._w.hwnd, 'click', clientPoint(ev, e));
  });
}

function drawButton(e, w) {
  e.classList.add('button');
  const kind = buttonKind(w);
  if (kind === 'group-box') {
    e.classList.add('group');
    e.appendChild(document.createTextNode(plain(w.text)));
  } else if (/check-box|3-state|radio/.test(kind)) {
    e.classList.add('check');
    const mark = el('span', 'mark', / \[x\]/.test(w.state) ? '✓' : / \[-\]/.test(w.state) ? '■' : '');
    if (/radio/.test(kind)) mark.style.borderRadius = '6px';
    e.appendChild(mark);
    e.appendChild(document.createTextNode(plain(w.text)));
  } else {
    e.classList.add('push');
    if (kind === 'default-push') e.classList.add('default');
    if (/ pushed/.test(w.state)) e.classList.add('pushed');
    e.appendChild(document.createTextNode(plain(w.text)));
  }
}

function makeEdit(e) {
  e.tabIndex = 0;
  e.addEventListener('mousedown', (ev) => {
    focusHwnd = e._w.hwnd;
    send(e._w.hwnd, 'click', clientPoint(ev, e));
  });
  e.addEventListener('focus', () => { focusHwnd = e._w.hwnd; });
  e.addEventListener('keydown', (ev) => keyTo(e._w.hwnd, ev));
}

function drawEdit(e, w) {
  e.classList.add('edit');
  if (/multi-line/.test(w.state)) e.classList.add('multi');
  const sel = /sel=(\d+),(\d+)/.exec(w.state);
  // Selection offsets count bytes of UTF-8 text; the page counts characters.
  const bytes = new TextEncoder().encode(w.text);
  const dec = new TextDecoder();
  const a = sel ? Math.min(+sel[1], bytes.length) : bytes.length;
  const b = sel ? Math.min(+sel[2], bytes.length) : bytes.length;
  const lo = Math.min(a, b), hi = Math.max(a, b);
  e.appendChild(document.createTextNode(dec.decode(bytes.slice(0, lo))));
  if (hi > lo) e.appendChild(el('span', 'sel', dec.decode(bytes.slice(lo, hi))));
  e.appendChild(el('span', 'caret', ''));
  e.appendChild(document.createTextNode(dec.decode(bytes.slice(hi))));
}

const VIRTUAL_KEYS = { Backspace: 8, Tab: 9, Enter: 13, Escape: 27, PageUp: 33, PageDown: 34,
                       End: 35, Home: 36, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39,
                       ArrowDown: 40, Delete: 46, F1: 112, F2: 113, F5: 116 };

function keyTo(hwnd, ev) {
  if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
  if (ev.key.length === 1) {
    send(hwnd, 'type', { text: ev.key });
  } else if (VIRTUAL_KEYS[ev.key]) {
    send(hwnd, 'key', { vk: VIRTUAL_KEYS[ev.key] });
  } else {
    return;
  }
  ev.preventDefault();
}

// A list keeps its header, its scrolling body and each drawn row across
// states: a row's element is changed only when the row did.
function makeList(e) {
  e._rows = new Map();  // row index -> its element
  const body = el('div', 'body');
  const spacer = el('div', 'spacer');
  body.appendChild(spacer);
  e._body = body;
  e._spacer = spacer;
  e.appendChild(body);
  // Scrolling asks the program to show the rows from the new top on; the
  // rows come back with the next state.
  let pending = null;
  body.addEventListener('scroll', () => {
    const top = Math.floor(body.scrollTop / LIST_ROW);
    const hwnd = e._w.hwnd;
    if (top === (listScroll.has(hwnd) ? listScroll.get(hwnd) : e._list.top)) return;
    listScroll.set(hwnd, top);
    clearTimeout(pending);
    pending = setTimeout(() => send(hwnd, 'act', { action: 'scroll', argument: String(top) }), 30);
  });
  body.addEventListener('wheel', () => closeMenu(), { passive: true });
}

function makeRow(e, i) {
  const r = el('div', 'row');
  r.dataset.row = i;
  // Points in the list's client coordinates, from the row the program has
  // at its top now.
  const at = (ev) => ({ x: clientPoint(ev, e).x,
                        y: e._headerH + (i - e._list.top) * LIST_ROW + LIST_ROW / 2 });
  r.addEventListener('click', (ev) => send(e._w.hwnd, 'click', at(ev)));
  r.addEventListener('dblclick', () => send(e._w.hwnd, 'act', { action: 'double-click', argument: String(i) }));
  r.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    contextMenuFrom(e._w.hwnd);
    send(e._w.hwnd, 'act', { action: 'right-click', argument: String(i) });
  });
  let timer = null;
  r.addEventListener('mousemove', (ev) => {
    clearTimeout(timer);
    const point = at(ev);
    timer = setTimeout(() => send(e._w.hwnd, 'hover', point), HOVER_MS);
  });
  r.addEventListener('mouseleave', () => clearTimeout(timer));
  return r;
}

function drawRow(r, row, widths, hwnd) {
  r.className = 'row' + (row.selected ? ' selected' : '') + (row.focused ? ' focused' : '');
  r.textContent = '';
  if (row.stateImage) r.appendChild(el('span', 'stateimg', row.stateImage === 2 ? '☑' : '☐'));
  if (row.icon) r.appendChild(imageOf(hwnd, row.icon, 'rowicon'));
  row.cells.forEach((text, n) => {
    const cell = el('div', 'cell', text);
    cell.style.width = (widths[n] || 80) + 'px';
    r.appendChild(cell);
  });
}

function drawList(e, w) {
  e.classList.add('list');
  const list = parseList(w.state);
  e._list = list;
  const report = list.view === 'report';
  const headerH = report && list.columns.length ? LIST_HEADER : 0;
  e._headerH = headerH;
  const widths = list.columns.length ? list.columns.map((c) => c.width) : [w.rect[2]];
  const columns = JSON.stringify([headerH, list.columns]);
  if (e._columns !== columns) {
    e._columns = columns;
    if (e._header) e._header.remove();
    e._header = null;
    if (headerH) {
      const header = el('div', 'header');
      list.columns.forEach((c, n) => {
        const col = el('div', 'col', c.text);
        col.style.width = c.width + 'px';
        col.addEventListener('click', () => send(e._w.hwnd, 'act', { action: 'column-click', argument: String(n) }));
        header.appendChild(col);
      });
      e.insertBefore(header, e._body);
      e._header = header;
    }
  }
  const body = e._body;
  body.style.top = headerH + 'px';
  e._spacer.style.height = list.count * LIST_ROW + 'px';
  // Only the rows the program shows are drawn: a list of any length costs
  // the page one screenful.
  for (const [i, r] of e._rows) {
    if (!list.rows.has(i)) { r.remove(); e._rows.delete(i); }
  }
  for (const [i, row] of list.rows) {
    let r = e._rows.get(i);
    if (!r) {
      r = makeRow(e, i);
      r.style.top = i * LIST_ROW + 'px';
      e._rows.set(i, r);
      body.appendChild(r);
    }
    const look = JSON.stringify([row, widths]);
    if (r._look !== look) {
      r._look = look;
      drawRow(r, row, widths, w.hwnd);
    }
  }
  if (e._tip) e._tip.remove();
  e._tip = null;
  if (list.tip && list.rows.has(list.tip.row)) {
    const tip = el('div', 'tip', list.tip.text);
    tip.style.left = '24px';
    tip.style.top = (list.tip.row + 1) * LIST_ROW + 2 + 'px';
    body.appendChild(tip);
    e._tip = tip;
  }
  const wanted = listScroll.has(w.hwnd) ? listScroll.get(w.hwnd) : list.top;
  if (Math.floor(body.scrollTop / LIST_ROW) !== wanted) {
    requestAnimationFrame(() => { body.scrollTop = wanted * LIST_ROW; });
  }
}

function drawTabs(e, w) {
  e.classList.add('tabs');
  const row = el('div', 'tabrow');
  const s = w.state;
  for (let i = s.indexOf('"'); i >= 0 && i < s.length;) {
    const selected = s[i - 1] === '*';
    const [name, after] = unquote(s, i);
    const tab = el('div', 'tab' + (selected ? ' selected' : ''), plain(name));
    tab.addEventListener('click', () => send(e._w.hwnd, 'act', { action: 'select', argument: name }));
    row.appendChild(tab);
    i = s.indexOf('"', after);
  }
  e.appendChild(row);
}

// A combo box's entries, as its state writes them: items: "a" *"b" ...
function comboItems(state) {
  const items = [];
  let selected = -1;
  const at = state.indexOf('items:');
  if (at < 0) return { items: items, selected: selected };
  for (let i = state.indexOf('"', at); i >= 0;) {
    if (state[i - 1] === '*') selected = items.length;
    const [text, after] = unquote(state, i);
    items.push(text);
    i = state.indexOf('"', after);
  }
  return { items: items, selected: selected };
}

const COMBO_H = 21;

// A combo box: its field (the program's own edit when it has one, else the
// chosen entry) and a button that drops its list; an entry chosen goes to
// the program as a person's choice from the list.
function makeCombo(e) {
  e.addEventListener('click', (ev) => {
    if (ev.target.closest('.edit')) return;  // typing into the field
    ev.stopPropagation();
    const { items } = comboItems(e._w.state);
    const r = e.getBoundingClientRect();
    const box = drawMenu(items.map((text, n) => ({ text: text.replace(/&/g, '&&'), id: n })),
                         r.left, r.top + COMBO_H, (n) => send(e._w.hwnd, 'act', { action: 'select', argument: String(n) }));
    box.classList.add('combolist');
    box.style.minWidth = r.width + 'px';
  });
}

function drawCombo(e, w) {
  e.classList.add('combo');
  e.style.height = Math.min(w.rect[3], COMBO_H) + 'px';
  const { items, selected } = comboItems(w.state);
  const hasEdit = (w.children || []).some((c) => c.class.toUpperCase() === 'EDIT' && c.visible);
  if (!hasEdit) e.appendChild(el('div', 'field', selected >= 0 ? items[selected] : ''));
  e.appendChild(el('div', 'drop', '▾'));
}

const CONTROLS = {
  BUTTON: [makeButton, drawButton],
  EDIT: [makeEdit, drawEdit],
  STATIC: [null, drawStatic],
  SYSLISTVIEW32: [makeList, drawList],
  SYSTABCONTROL32: [null, drawTabs],
  COMBOBOX: [makeCombo, drawCombo],
  // The frame of a combo box that holds one (same id): the inner one draws.
  COMBOBOXEX32: [null, (e, w) => { e.style.height = Math.min(w.rect[3], COMBO_H) + 'px'; }],
  // A page of a property sheet: its controls only.
  '#32770': [null, () => {}],
};

function drawStatic(e, w) {
  e.classList.add('static');
  const icon = /^icon=(0x[0-9a-f]+)/.exec(w.state || '');
  if (icon) e.appendChild(imageOf(w.hwnd, icon[1], 'staticicon'));
  else e.appendChild(document.createTextNode(w.text));
}

function drawGeneric(e, w) {
  e.classList.add('generic');
  e.appendChild(document.createTextNode(w.text));
}

function kindOf(w) { return w.class.toUpperCase(); }

function shown(w) { return w.visible && kindOf(w) !== 'TOOLTIPS_CLASS32'; }

function makeControl(w) {
  const e = el('div', 'control');
  e._kind = kindOf(w);
  e._control = true;
  e.dataset.hwnd = w.hwnd;
  const make = (CONTROLS[e._kind] || [])[0];
  if (make) make(e);
  return e;
}

function updateControl(e, w) {
  const look = ownState(w);
  if (e._look !== look) {
    e._look = look;
    e._w = w;
    e.dataset.class = w.class;
    e.dataset.id = w.id;
    e.className = 'control' + (w.disabled ? ' disabled' : '');
    place(e, w.rect);
    const draw = (CONTROLS[e._kind] || [null, drawGeneric])[1];
    if (e._kind !== 'SYSLISTVIEW32') {
      // What the element drew for the window itself is drawn again, before
      // its children's elements, which stay where they are (and keep the
      // focus they have).
      for (const n of [...e.childNodes]) if (!n._control) n.remove();
      const anchor = e.firstChild;
      draw(e, w);
      if (anchor) for (const n of [...e.childNodes]) if (!n._control) e.insertBefore(n, anchor);
    } else {
      draw(e, w);
    }
  }
  e._w = w;
  updateChildren(e, w.children);
}

// The elements of a window's children, in the dump's order, after what the
// window draws itself; elements of children gone are removed.
function updateChildren(parent, children) {
  const keep = new Set();
  let prev = null;
  for (const c of children || []) {
    if (!shown(c)) continue;
    let e = drawn.get(c.hwnd);
    if (!e || e._kind !== kindOf(c) || !e._control) {
      e = makeControl(c);
      drawn.set(c.hwnd, e);
    }
    updateControl(e, c);
    if (prev === null) {
      const first = [...parent.childNodes].find((n) => n._control && n !== e) || null;
      if (e.parentNode !== parent || (first && e.compareDocumentPosition(first) & Node.DOCUMENT_POSITION_PRECEDING)) {
        parent.insertBefore(e, first);
      }
    } else if (prev.nextSibling !== e) {
      parent.insertBefore(e, prev.nextSibling);
    }
    keep.add(e);
    prev = e;
  }
  for (const n of [...parent.childNodes]) if (n._control && !keep.has(n)) n.remove();
}

// --- Images: icons and bitmaps of a program, PNG from its process ---------

// An <img> of the image `handle` that the window `hwnd` shows (the server
// asks the window's process for it, and only for images its dump showed).
function imageOf(hwnd, handle, cls) {
  const img = el('img', cls);
  img.alt = '';
  img.src = '/image?hwnd=' + encodeURIComponent(hwnd) + '&handle=' + encodeURIComponent(handle);
  img.draggable = false;
  return img;
}

// --- Context menus: a program's popup menu, while it waits for a choice ---

// A right click may open the program's popup menu; it is drawn when the
// state shows it (popupmenu on the owner), at the point clicked.
let contextPoint = null;
function contextMenuFrom(hwnd) { contextPoint = { hwnd: hwnd, x: lastPointer.x, y: lastPointer.y }; }
const lastPointer = { x: 0, y: 0 };
document.addEventListener('mousemove', (ev) => { lastPointer.x = ev.clientX; lastPointer.y = ev.clientY; }, { passive: true });
document.addEventListener('contextmenu', (ev) => { lastPointer.x = ev.clientX; lastPointer.y = ev.clientY; }, true);

let shownPopup = null;  // "owner hwnd + menu" of the popup drawn now

function showPopups(windows) {
  let popup = null;
  const find = (w) => {
    if (popup) return;
    if (w.popupmenu) { popup = w; return; }
    for (const c of w.children || []) find(c);
  };
  windows.forEach(find);
  const key = popup ? popup.hwnd + JSON.stringify(popup.popupmenu) : null;
  if (key === shownPopup) return;
  // Gone from the program (picked or dismissed there): gone from the page.
  if (shownPopup && openMenu && openMenu.classList.contains('popupmenu')) closeMenu();
  shownPopup = key;
  if (!popup) return;
  const at = contextPoint || lastPointer;
  contextPoint = null;
  const owner = popup.hwnd;
  const box = drawMenu(popup.popupmenu, at.x, at.y, (id) => send(owner, 'popup', { id: id }));
  box.classList.add('popupmenu');
  box._owner = owner;
}

// A popup menu dismissed on the page (a click elsewhere) is dismissed in
// the program too.
function closeMenuByClick() {
  if (openMenu && openMenu.classList.contains('popupmenu')) send(openMenu._owner, 'popup', { id: 0 });
  closeMenu();
}

// --- Frames -------------------------------------------------------------

function raise(hwnd) {
  const at = zorder.indexOf(hwnd);
  if (at >= 0) zorder.splice(at, 1);
  zorder.push(hwnd);
}

function restack() {
  zorder.forEach((hwnd, z) => {
    const frame = drawn.get(hwnd);
    if (!frame) return;
    frame.style.zIndex = 10 + z;
    frame.classList.toggle('active', z === zorder.length - 1);
  });
}

function makeFrame(w) {
  const frame = el('div', 'window');
  frame._frame = true;
  frame.dataset.hwnd = w.hwnd;
  // A press into a window behind the others brings it to the front; its
  // elements stay as they are, so the control pressed takes the keyboard.
  frame.addEventListener('mousedown', () => {
    if (zorder[zorder.length - 1] === frame._w.hwnd) return;
    raise(frame._w.hwnd);
    restack();
  });
  const bar = el('div', 'titlebar');
  frame._sys = el('button', 'sysmenu', '≡');
  frame._sys.title = 'System menu';
  frame._sys.addEventListener('click', (ev) => {
    ev.stopPropagation();
    const r = frame._sys.getBoundingClientRect();
    drawMenu(frame._w.sysmenu, r.left, r.bottom, (id) => send(frame._w.hwnd, 'sysmenu', { id: id }));
  });
  bar.appendChild(frame._sys);
  frame._icon = el('span', 'icon');
  bar.appendChild(frame._icon);
  frame._title = el('span', 'title');
  bar.appendChild(frame._title);
  const close = el('button', 'close', '×');
  close.title = 'Close';
  close.addEventListener('click', (ev) => { ev.stopPropagation(); send(frame._w.hwnd, 'close'); });
  bar.appendChild(close);
  // Moving a window is the page's own affair: the program keeps its position.
  bar.addEventListener('mousedown', (ev) => {
    if (ev.target.tagName === 'BUTTON') return;
    const start = [ev.clientX, ev.clientY];
    const hwnd = frame._w.hwnd;
    const [ox, oy] = moved.get(hwnd) || [0, 0];
    const move = (m) => {
      const d = [ox + m.clientX - start[0], oy + m.clientY - start[1]];
      moved.set(hwnd, d);
      frame.style.left = frame._w.rect[0] + d[0] + 'px';
      frame.style.top = frame._w.rect[1] + d[1] + 'px';
    };
    const up = () => { document.removeEventListener('mousemove', move); document.removeEventListener('mouseup', up); };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
    ev.preventDefault();
  });
  frame.appendChild(bar);
  frame._menubar = el('div', 'menubar');
  frame.appendChild(frame._menubar);
  frame._client = el('div', 'client');
  frame.appendChild(frame._client);
  return frame;
}

function drawMenubar(frame, w) {
  const menubar = frame._menubar;
  menubar.textContent = '';
  menubar.hidden = !(w.menu && w.menu.length);
  for (const item of w.menu || []) {
    if (item.separator) continue;
    const top = el('div', 'menutop', plain(item.text));
    top.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (item.grayed) return;
      if (item.items) {
        const r = top.getBoundingClientRect();
        drawMenu(item.items, r.left, r.bottom, (id) => send(frame._w.hwnd, 'menu', { id: id }));
      } else {
        send(frame._w.hwnd, 'menu', { id: item.id });
      }
    });
    menubar.appendChild(top);
  }
}

function updateFrame(frame, w) {
  const look = ownState(w);
  frame._w = w;
  if (frame._look !== look) {
    frame._look = look;
    frame.dataset.class = w.class;
    const [dx, dy] = moved.get(w.hwnd) || [0, 0];
    frame.style.left = w.rect[0] + dx + 'px';
    frame.style.top = w.rect[1] + dy + 'px';
    frame.style.width = w.rect[2] + 'px';
    frame._sys.hidden = !(w.sysmenu && w.sysmenu.length);
    frame._title.textContent = w.text;
    frame._icon.textContent = '';
    if (w.icon) frame._icon.appendChild(imageOf(w.hwnd, w.icon, 'titleicon'));
    const menus = JSON.stringify(w.menu || null);
    if (frame._menus !== menus) {
      frame._menus = menus;
      drawMenubar(frame, w);
    }
    frame._client.style.height = w.rect[3] + 'px';
  }
  updateChildren(frame._client, w.children);
}

function render() {
  const windows = state.windows.filter((w) => kindOf(w) !== 'TOOLTIPS_CLASS32');
  const present = new Set(windows.map((w) => w.hwnd));
  for (let i = zorder.length - 1; i >= 0; i--) if (!present.has(zorder[i])) zorder.splice(i, 1);
  for (const w of windows) if (!zorder.includes(w.hwnd)) zorder.push(w.hwnd);
  // A dialog that has a box in front of it (popup=[...]) keeps it on top.
  for (const w of windows) {
    const popup = /popup=\[(0x[0-9a-f]+)\]/.exec(w.state || '');
    if (popup && present.has(popup[1]) && zorder.indexOf(popup[1]) < zorder.indexOf(w.hwnd)) raise(popup[1]);
  }
  for (const frame of [...desktop.children]) {
    if (frame._frame && !present.has(frame.dataset.hwnd)) frame.remove();
  }
  for (const w of windows) {
    let frame = drawn.get(w.hwnd);
    if (!frame || !frame._frame) {
      frame = makeFrame(w);
      drawn.set(w.hwnd, frame);
      desktop.appendChild(frame);
    }
    updateFrame(frame, w);
  }
  restack();
  for (const [hwnd, e] of drawn) if (!e.isConnected) drawn.delete(hwnd);
  showPopups(windows);
}

document.addEventListener('click', () => closeMenuByClick());
connect();
