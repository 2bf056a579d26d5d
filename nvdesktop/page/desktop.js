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
                    stateImage: +((/state-image=(\d+)/.exec(flags) || [0, 0])[1]) };
      list.rows.set(+m[1], row);
      if (first) { list.top = +m[1]; first = false; }
    }
  }
  return list;
}

// --- Drawing ----------------------------------------------------------------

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

// A click's point in the control's own client coordinates.
function clientPoint(ev, control) {
  const r = control.getBoundingClientRect();
  return { x: Math.max(0, Math.round(ev.clientX - r.left)), y: Math.max(0, Math.round(ev.clientY - r.top)) };
}

function drawMenu(items, x, y, choose) {
  closeMenu();
  const box = el('div', 'dropdown');
  box.style.left = x + 'px';
  box.style.top = y + 'px';
  for (const item of items) {
    if (item.separator) { box.appendChild(el('div', 'sep')); continue; }
    const row = el('div', 'item' + (item.grayed ? ' grayed' : ''),
                   item.text.replace(/&(.)/g, '$1') + (item.items ? '  ▸' : ''));
    row.dataset.id = item.id === undefined ? '' : item.id;
    row.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (item.grayed) return;
      if (item.items) { const r = row.getBoundingClientRect(); drawMenu(item.items, r.right, r.top, choose); return; }
      closeMenu();
      choose(item.id);
    });
    box.appendChild(row);
  }
  document.body.appendChild(box);
  openMenu = box;
}

function closeMenu() {
  if (openMenu) openMenu.remove();
  openMenu = null;
}

function drawButton(w, e) {
  e.classList.add('button');
  const kind = w.state.split(' ')[0];
  if (kind === 'group-box') {
    e.classList.add('group');
    e.textContent = w.text.replace(/&(.)/g, '$1');
    return;
  }
  if (/check-box|3-state|radio/.test(kind)) {
    e.classList.add('check');
    const mark = el('span', 'mark', / \[x\]/.test(w.state) ? '✓' : / \[-\]/.test(w.state) ? '■' : '');
    if (/radio/.test(kind)) mark.style.borderRadius = '6px';
    e.appendChild(mark);
    e.appendChild(document.createTextNode(w.text.replace(/&(.)/g, '$1')));
  } else {
    e.classList.add('push');
    if (kind === 'default-push') e.classList.add('default');
    if (/ pushed/.test(w.state)) e.classList.add('pushed');
    e.textContent = w.text.replace(/&(.)/g, '$1');
  }
  e.addEventListener('click', (ev) => {
    const p = clientPoint(ev, e);
    send(w.hwnd, 'click', p);
  });
}

function drawEdit(w, e) {
  e.classList.add('edit');
  if (/multi-line/.test(w.state)) e.classList.add('multi');
  e.tabIndex = 0;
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
  e.addEventListener('mousedown', (ev) => {
    focusHwnd = w.hwnd;
    send(w.hwnd, 'click', clientPoint(ev, e));
  });
  e.addEventListener('focus', () => { focusHwnd = w.hwnd; });
  e.addEventListener('keydown', (ev) => keyTo(w.hwnd, ev));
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

function drawList(w, e) {
  e.classList.add('list');
  const list = parseList(w.state);
  const report = list.view === 'report';
  const headerH = report && list.columns.length ? LIST_HEADER : 0;
  const widths = list.columns.length ? list.columns.map((c) => c.width) : [w.rect[2]];
  if (headerH) {
    const header = el('div', 'header');
    list.columns.forEach((c, n) => {
      const col = el('div', 'col', c.text);
      col.style.width = c.width + 'px';
      col.addEventListener('click', () => send(w.hwnd, 'act', { action: 'column-click', argument: String(n) }));
      header.appendChild(col);
    });
    e.appendChild(header);
  }
  const body = el('div', 'body');
  body.style.top = headerH + 'px';
  const spacer = el('div', 'spacer');
  spacer.style.height = list.count * LIST_ROW + 'px';
  body.appendChild(spacer);
  // Only the rows the program shows are drawn: a list of any length costs
  // the page one screenful.
  for (const [i, row] of list.rows) {
    const r = el('div', 'row' + (row.selected ? ' selected' : '') + (row.focused ? ' focused' : ''));
    r.dataset.row = i;
    r.style.top = i * LIST_ROW + 'px';
    if (row.stateImage) r.appendChild(el('span', 'stateimg', row.stateImage === 2 ? '☑' : '☐'));
    row.cells.forEach((text, n) => {
      const cell = el('div', 'cell', text);
      cell.style.width = (widths[n] || 80) + 'px';
      r.appendChild(cell);
    });
    // Points in the list's client coordinates, from the row the program
    // has at its top.
    const at = (ev) => ({ x: clientPoint(ev, e).x, y: headerH + (i - list.top) * LIST_ROW + LIST_ROW / 2 });
    r.addEventListener('click', (ev) => send(w.hwnd, 'click', at(ev)));
    r.addEventListener('dblclick', (ev) => send(w.hwnd, 'act', { action: 'double-click', argument: String(i) }));
    let timer = null;
    r.addEventListener('mousemove', (ev) => {
      clearTimeout(timer);
      const point = at(ev);
      timer = setTimeout(() => send(w.hwnd, 'hover', point), HOVER_MS);
    });
    r.addEventListener('mouseleave', () => clearTimeout(timer));
    body.appendChild(r);
    if (list.tip && list.tip.row === i) {
      const tip = el('div', 'tip', list.tip.text);
      tip.style.left = '24px';
      tip.style.top = (i + 1) * LIST_ROW + 2 + 'px';
      body.appendChild(tip);
    }
  }
  e.appendChild(body);
  // Scrolling asks the program to show the rows from the new top on; the
  // rows come back with the next state.
  const wanted = listScroll.has(w.hwnd) ? listScroll.get(w.hwnd) : list.top;
  requestAnimationFrame(() => { body.scrollTop = wanted * LIST_ROW; });
  let pending = null;
  body.addEventListener('scroll', () => {
    const top = Math.floor(body.scrollTop / LIST_ROW);
    if (top === (listScroll.has(w.hwnd) ? listScroll.get(w.hwnd) : list.top)) return;
    listScroll.set(w.hwnd, top);
    clearTimeout(pending);
    pending = setTimeout(() => send(w.hwnd, 'act', { action: 'scroll', argument: String(top) }), 30);
  });
  body.addEventListener('wheel', () => closeMenu(), { passive: true });
}

function drawTabs(w, e) {
  e.classList.add('tabs');
  const row = el('div', 'tabrow');
  const s = w.state;
  for (let i = s.indexOf('"'); i >= 0 && i < s.length;) {
    const selected = s[i - 1] === '*';
    const [name, after] = unquote(s, i);
    const tab = el('div', 'tab' + (selected ? ' selected' : ''), name.replace(/&(.)/g, '$1'));
    tab.addEventListener('click', () => send(w.hwnd, 'act', { action: 'select', argument: name }));
    row.appendChild(tab);
    i = s.indexOf('"', after);
  }
  e.appendChild(row);
}

function drawControl(w, parent) {
  if (!w.visible) return;
  const e = el('div', 'control');
  e.dataset.hwnd = w.hwnd;
  e.dataset.class = w.class;
  e.dataset.id = w.id;
  if (w.disabled) e.classList.add('disabled');
  place(e, w.rect);
  const cls = w.class.toUpperCase();
  if (cls === 'BUTTON') drawButton(w, e);
  else if (cls === 'EDIT') drawEdit(w, e);
  else if (cls === 'STATIC') { e.classList.add('static'); e.textContent = w.text; }
  else if (cls === 'SYSLISTVIEW32') drawList(w, e);
  else if (cls === 'SYSTABCONTROL32') drawTabs(w, e);
  else if (cls === '#32770') { /* a page of a property sheet: its controls only */ }
  else if (cls === 'TOOLTIPS_CLASS32') return;
  else { e.classList.add('generic'); e.textContent = w.text; }
  for (const child of w.children || []) drawControl(child, e);
  parent.appendChild(e);
}

function raise(hwnd) {
  const at = zorder.indexOf(hwnd);
  if (at >= 0) zorder.splice(at, 1);
  zorder.push(hwnd);
}

function drawWindow(w, z, active) {
  const [dx, dy] = moved.get(w.hwnd) || [0, 0];
  const menuH = w.menu && w.menu.length ? MENU_H : 0;
  const frame = el('div', 'window' + (active ? ' active' : ''));
  frame.dataset.hwnd = w.hwnd;
  frame.dataset.class = w.class;
  frame.style.left = w.rect[0] + dx + 'px';
  frame.style.top = w.rect[1] + dy + 'px';
  frame.style.width = w.rect[2] + 'px';
  frame.style.zIndex = 10 + z;
  frame.addEventListener('mousedown', (ev) => {
    if (zorder[zorder.length - 1] === w.hwnd) return;
    raise(w.hwnd);
    render();
    // The redraw replaced the control pressed, which would have taken the
    // keyboard focus: its new drawing takes it, so that keys typed after a
    // click into a window behind the others reach the control clicked.
    const pressed = ev.target.closest('[tabindex]');
    const again = pressed && desktop.querySelector('[data-hwnd="' + pressed.dataset.hwnd + '"]');
    if (again) {
      again.focus();
      ev.preventDefault();
    }
  });

  const bar = el('div', 'titlebar');
  if (w.sysmenu && w.sysmenu.length) {
    const sys = el('button', 'sysmenu', '≡');
    sys.title = 'System menu';
    sys.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const r = sys.getBoundingClientRect();
      drawMenu(w.sysmenu, r.left, r.bottom, (id) => send(w.hwnd, 'sysmenu', { id: id }));
    });
    bar.appendChild(sys);
  }
  bar.appendChild(el('span', 'title', w.text));
  const close = el('button', 'close', '×');
  close.title = 'Close';
  close.addEventListener('click', (ev) => { ev.stopPropagation(); send(w.hwnd, 'close'); });
  bar.appendChild(close);
  // Moving a window is the page's own affair: the program keeps its position.
  bar.addEventListener('mousedown', (ev) => {
    if (ev.target.tagName === 'BUTTON') return;
    const start = [ev.clientX, ev.clientY];
    const [ox, oy] = moved.get(w.hwnd) || [0, 0];
    const move = (m) => {
      const d = [ox + m.clientX - start[0], oy + m.clientY - start[1]];
      moved.set(w.hwnd, d);
      frame.style.left = w.rect[0] + d[0] + 'px';
      frame.style.top = w.rect[1] + d[1] + 'px';
    };
    const up = () => { document.removeEventListener('mousemove', move); document.removeEventListener('mouseup', up); };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
    ev.preventDefault();
  });
  frame.appendChild(bar);

  if (menuH) {
    const menubar = el('div', 'menubar');
    for (const item of w.menu) {
      if (item.separator) continue;
      const top = el('div', 'menutop', item.text.replace(/&(.)/g, '$1'));
      top.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (item.grayed) return;
        if (item.items) {
          const r = top.getBoundingClientRect();
          drawMenu(item.items, r.left, r.bottom, (id) => send(w.hwnd, 'menu', { id: id }));
        } else {
          send(w.hwnd, 'menu', { id: item.id });
        }
      });
      menubar.appendChild(top);
    }
    frame.appendChild(menubar);
  }
  const client = el('div', 'client');
  client.style.height = w.rect[3] + 'px';
  for (const child of w.children || []) drawControl(child, client);
  frame.appendChild(client);
  desktop.appendChild(frame);
}

function render() {
  const focused = document.activeElement && document.activeElement.dataset
      ? document.activeElement.dataset.hwnd : null;
  const windows = state.windows.filter((w) => w.class.toUpperCase() !== 'TOOLTIPS_CLASS32');
  const present = new Set(windows.map((w) => w.hwnd));
  for (let i = zorder.length - 1; i >= 0; i--) if (!present.has(zorder[i])) zorder.splice(i, 1);
  for (const w of windows) if (!zorder.includes(w.hwnd)) zorder.push(w.hwnd);
  // A dialog that has a box in front of it (popup=[...]) keeps it on top.
  for (const w of windows) {
    const popup = /popup=\[(0x[0-9a-f]+)\]/.exec(w.state || '');
    if (popup && present.has(popup[1]) && zorder.indexOf(popup[1]) < zorder.indexOf(w.hwnd)) raise(popup[1]);
  }
  desktop.textContent = '';
  const byHwnd = new Map(windows.map((w) => [w.hwnd, w]));
  zorder.forEach((hwnd, z) => drawWindow(byHwnd.get(hwnd), z, z === zorder.length - 1));
  const again = focused && desktop.querySelector('[data-hwnd="' + focused + '"]');
  if (again && again.tabIndex >= 0) again.focus();
}

document.addEventListener('click', () => closeMenu());
connect();
