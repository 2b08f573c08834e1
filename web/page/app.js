// The web console: the Data Hub's resources as the device's event stream tells them, with
// plots of the last hour and the gateway's actions. Every value from the device goes into the
// page as text (textContent), never as markup.
'use strict';

const HISTORY_S = 3600;
const PLOT_REDRAW_MS = 1000;
const ADDON_NAMES = {
  0: 'none', 1: 'inputs on module pins', 2: 'outputs on module pins',
  3: 'two inputs, two outputs on module pins', 4: 'eight inputs on an MCP23008',
  5: 'Modbus 8-input/8-output board', 6: 'two-input converter', 7: 'four inputs, four outputs on an MCP23008',
};

const state = {
  csrf: '',
  passwordRequired: false,
  events: null,
  resources: new Map(),   // path -> {path, kind, type, units, value, timestamp, default}
  series: new Map(),      // "path#key" -> {path, key, t: [], v: [], chart, dirty, box}
  mode: '', card: '',
  learnUntil: 0,
  clockOffset: 0,         // the device's clock less this one's, in seconds
  structureDirty: true,   // the tree's rows come or go
  dirtyPaths: new Set(),
  renderQueued: false,
  pushes: 0,              // push events received, for the benchmark
};

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('data-') || k === 'type' || k === 'aria-label' || k === 'inputmode' || k === 'list') e.setAttribute(k, v);
      else e[k] = v;
    }
  }
  for (const c of children) {
    if (c !== null && c !== undefined) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function notify(text, bad) {
  const n = $('notice');
  n.textContent = text;
  n.className = bad ? 'bad' : '';
  n.hidden = false;
  clearTimeout(notify.timer);
  notify.timer = setTimeout(() => { n.hidden = true; }, bad ? 6000 : 2500);
}

async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json';
    init.headers['X-CSRF-Token'] = state.csrf;
    init.body = JSON.stringify(body || {});
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    return { ok: false, status: 0, data: { error: 'the device does not answer' } };
  }
  let data = {};
  try { data = await res.json(); } catch (e) { /* no JSON body */ }
  if (res.status === 401 && path !== '/api/login') showLogin();
  return { ok: res.ok, status: res.status, data };
}

// ---- values

function valueText(r, value) {
  if (value === null || value === undefined) return r && r.type === 'trigger' ? '(trigger)' : '—';
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

function timeText(t) {
  if (!t) return '';
  const d = new Date((t - state.clockOffset) * 1000);
  return d.toLocaleString();
}

function agoText(t) {
  if (!t) return 'never';
  const s = Math.max(0, Math.round(Date.now() / 1000 + state.clockOffset - t));
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  return Math.floor(s / 3600) + ' h ago';
}

// The numbers a value holds, as the device plots them: a number as itself, an object's numbers
// by their (dotted) names.
function numbersOf(value, prefix, out) {
  if (typeof value === 'number' && isFinite(value)) out.push([prefix, value]);
  else if (value && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) numbersOf(v, prefix ? prefix + '.' + k : k, out);
  }
  return out;
}

function plotted(r) {
  return r && r.kind === 'input' && (r.type === 'numeric' || r.type === 'json');
}

function seriesId(path, key) { return path + '#' + key; }

function addPoint(path, key, t, v) {
  const id = seriesId(path, key);
  let s = state.series.get(id);
  if (!s) {
    s = { path, key, t: [], v: [], chart: null, dirty: true, box: null };
    state.series.set(id, s);
  }
  const n = s.t.length;
  // One point a second, the newest of the second standing for it.
  if (n > 0 && Math.floor(s.t[n - 1]) === Math.floor(t)) { s.t[n - 1] = t; s.v[n - 1] = v; }
  else if (n === 0 || t > s.t[n - 1]) { s.t.push(t); s.v.push(v); }
  let drop = 0;
  while (drop < s.t.length && s.t[drop] < t - HISTORY_S) drop++;
  if (drop > 0) { s.t.splice(0, drop); s.v.splice(0, drop); }
  s.dirty = true;
}

function forgetSeries(path) {
  for (const [id, s] of state.series) {
    if (s.path !== path) continue;
    if (s.chart) s.chart.destroy();
    if (s.box) s.box.remove();
    state.series.delete(id);
  }
}

// ---- the event stream

function connect() {
  if (state.events) state.events.close();
  const es = new EventSource('/api/events');
  state.events = es;
  es.addEventListener('open', () => setLink(true));
  es.addEventListener('error', () => {
    setLink(false);
    if (es.readyState === EventSource.CLOSED) {
      // Refused (a session that ended, or too many pages): ask again in a while.
      setTimeout(async () => { if (state.events === es && await checkSession()) connect(); }, 3000);
    }
  });
  es.addEventListener('snapshot', (e) => onSnapshot(JSON.parse(e.data)));
  es.addEventListener('resource', (e) => onResource(JSON.parse(e.data)));
  es.addEventListener('push', (e) => onPush(JSON.parse(e.data)));
  es.addEventListener('learn', (e) => {
    const d = JSON.parse(e.data);
    state.clockOffset = d.now - Date.now() / 1000;
    state.learnUntil = d.until;
    updateCountdown();
  });
}

function setLink(on) {
  const l = $('link');
  l.textContent = on ? 'live' : 'offline';
  l.className = 'link ' + (on ? 'on' : 'off');
}

// The gateway runs while it says so and its heartbeat (else its start) is at most 2.5 of its
// periods old, as the MQTT bridge reads it.
function gatewayState() {
  const running = state.resources.get('status/running');
  if (!running) return { text: 'gateway —', on: false };
  if (running.value !== true) return { text: 'gateway stopped', on: false };
  const period = (state.resources.get('status/period') || {}).value || 60;
  const started = (state.resources.get('status/started') || {}).value || 0;
  const heard = Math.max(state.heartbeat || 0, started);
  const now = Date.now() / 1000 + (state.clockOffset || 0);
  if (now - heard > 2.5 * period) return { text: 'gateway not reporting', on: false };
  return { text: 'gateway running', on: true };
}

function renderGateway() {
  const g = gatewayState();
  const el = $('gateway');
  if (el.textContent !== g.text) el.textContent = g.text;
  el.className = 'link ' + (g.on ? 'on' : 'off');
}
setInterval(renderGateway, 1000);

function onSnapshot(d) {
  loadProfiles();
  state.clockOffset = d.now - Date.now() / 1000;
  state.heartbeat = d.heartbeat || 0;
  state.mode = d.mode;
  state.card = d.card;
  state.learnUntil = d.learnUntil;
  state.resources.clear();
  for (const r of d.resources) state.resources.set(r.path, r);
  for (const s of state.series.values()) { if (s.chart) s.chart.destroy(); if (s.box) s.box.remove(); }
  state.series.clear();
  for (const h of d.history) {
    for (const [t, v] of h.points) addPoint(h.path, h.key, t, v);
  }
  state.structureDirty = true;
  scheduleRender();
}

function onResource(d) {
  state.mode = d.mode;
  state.card = d.card;
  state.learnUntil = d.learnUntil;
  const path = d.resource.path;
  if (d.change === 'deleted') {
    state.resources.delete(path);
    forgetSeries(path);
  } else {
    const old = state.resources.get(path);
    if (old && old.type !== d.resource.type) forgetSeries(path);
    state.resources.set(path, d.resource);
    if (plotted(d.resource) && d.resource.timestamp !== null) {
      for (const [k, v] of numbersOf(d.resource.value, '', [])) addPoint(path, k, d.resource.timestamp, v);
    }
  }
  state.structureDirty = true;
  scheduleRender();
}

function onPush(d) {
  state.pushes++;
  if (d.path === 'status/heartbeat') state.heartbeat = d.timestamp;
  const r = state.resources.get(d.path);
  if (r && r.type !== 'trigger') {
    r.value = d.value;
    r.timestamp = d.timestamp;
  }
  if (plotted(r)) {
    for (const [k, v] of numbersOf(d.value, '', [])) addPoint(d.path, k, d.timestamp, v);
  }
  state.dirtyPaths.add(d.path);
  scheduleRender();
}

// ---- rendering, at most once a frame however fast the device sends

function scheduleRender() {
  if (state.renderQueued) return;
  state.renderQueued = true;
  requestAnimationFrame(render);
}

function render() {
  state.renderQueued = false;
  $('mode').textContent = state.mode || '…';
  $('card').textContent = state.card || '';
  renderGateway();
  const sensorsChanged = state.structureDirty || [...state.dirtyPaths].some((p) => p.startsWith('sensors/'));
  $('sensors-view').hidden = !state.resources.has('settings/learn');
  if (sensorsChanged) renderSensors();
  renderAddon();
  if (state.structureDirty) renderTree();
  else for (const p of state.dirtyPaths) renderRow(p);
  state.structureDirty = false;
  state.dirtyPaths.clear();
  renderPlots();
  updateCountdown();
}

// ---- sensors

// The gateway's profile catalogue, for the profile choice: number ("A5-02-05") -> title.
const profileTitles = new Map();
let profilesAsked = false;

async function loadProfiles() {
  if (profilesAsked) return;
  profilesAsked = true;
  const r = await api('GET', '/api/profiles');
  if (!r.ok || !Array.isArray(r.data)) { profilesAsked = false; return; }
  const list = el('datalist', { id: 'eep-profiles' });
  for (const p of r.data) {
    profileTitles.set(p.number, p.title);
    // The gateway keeps a profile as six characters: "A50205".
    list.append(el('option', { value: p.number.replace(/-/g, ''), label: p.number + ' ' + p.title }));
  }
  document.body.append(list);
  renderSensors();
}

// The catalogue's title of a profile as the gateway holds it ("A50205"), or ''.
function profileTitle(eep) {
  const m = /^([0-9a-f]{2})-?([0-9a-f]{2})-?([0-9a-f]{2})$/i.exec(eep || '');
  const number = m ? (m[1] + '-' + m[2] + '-' + m[3]).toUpperCase() : '';
  return profileTitles.get(number) || '';
}

// A field of a sensor's values: a number, or an enumeration {value, text}.
function fieldText(v) {
  if (v && typeof v === 'object' && 'text' in v) return v.text + ' (' + v.value + ')';
  return valueText(null, v);
}

function sensorIds() {
  const ids = new Set();
  for (const p of state.resources.keys()) {
    const m = /^sensors\/([^/]+)\//.exec(p);
    if (m) ids.add(m[1]);
  }
  return [...ids].sort();
}

// Each sensor keeps its card, switch and button while its readings are refreshed: a button
// replaced between the press and the release of a click would lose that click.
const sensorCards = new Map();  // id -> {card, dl, box, switchLabel, del}

function sensorCard(id) {
  const path = (leaf) => 'sensors/' + id + '/' + leaf;
  const dl = el('dl');
  const box = el('input', { type: 'checkbox' });
  box.addEventListener('change', async () => {
    box.disabled = true;
    const r = await api('POST', '/api/push', { path: path('enable'), value: box.checked ? 'true' : 'false' });
    box.disabled = false;
    if (!r.ok) { box.checked = !box.checked; notify('Enable: ' + (r.data.error || r.status), true); }
  });
  const switchLabel = el('label', { class: 'switch' }, box, 'enabled');
  const choice = el('input', { type: 'search', list: 'eep-profiles', placeholder: 'profile, e.g. A50205', class: 'profile-choice', 'aria-label': 'profile' });
  const setProfile = el('form', { class: 'profile-form' }, choice, el('button', { type: 'submit', text: 'Set profile' }));
  setProfile.addEventListener('submit', async (e) => {
    e.preventDefault();
    const value = choice.value.replace(/[-\s]/g, '');
    if (!/^[0-9a-f]{6}$/i.test(value)) { notify('Profile: six hex digits such as A50205', true); return; }
    const r = await api('POST', '/api/push', { path: path('eep'), value });
    notify(r.ok ? 'Profile of ' + id + ' set to ' + value : 'Profile: ' + (r.data.error || r.status), !r.ok);
    if (r.ok) choice.value = '';
  });
  const del = el('button', { type: 'button', class: 'danger delete', text: 'Delete' });
  del.addEventListener('click', async () => {
    if (!window.confirm('Delete sensor ' + id + '? It has to be learned again to come back.')) return;
    del.disabled = true;
    const r = await api('POST', '/api/sensors/delete', { id });
    del.disabled = false;
    notify(r.ok ? 'Sensor ' + id + ' deleted' : 'Delete: ' + (r.data.error || r.status), !r.ok);
  });
  const card = el('div', { class: 'card', 'data-sensor': id }, el('h3', { text: id }), dl, setProfile,
    el('div', { class: 'actions' }, switchLabel, del));
  return { card, dl, box, switchLabel, del };
}

function renderSensors() {
  const box = $('sensors');
  const ids = sensorIds();
  $('sensors-empty').hidden = ids.length > 0;
  for (const id of [...sensorCards.keys()]) if (!ids.includes(id)) sensorCards.delete(id);
  for (const id of ids) {
    if (!sensorCards.has(id)) sensorCards.set(id, sensorCard(id));
    const c = sensorCards.get(id);
    const get = (leaf) => state.resources.get('sensors/' + id + '/' + leaf);
    const data = get('data'), eep = get('eep'), enable = get('enable'), desc = get('description'), secure = get('secure');
    const values = get('values'), rssi = get('rssi');
    const rows = [
      el('dt', { text: 'profile' }), el('dd', { class: 'profile', text: eep && eep.value ? eep.value : 'not set' }),
      el('dt', { text: 'last telegram' }),
      el('dd', { class: 'last', text: data && data.timestamp ? timeText(data.timestamp) + ' (' + agoText(data.timestamp) + ')' : 'none yet' })];
    const title = profileTitle(eep && eep.value);
    if (title) rows.push(el('dt', { text: 'device' }), el('dd', { class: 'profile-title', text: title }));
    if (desc && desc.value) rows.push(el('dt', { text: 'description' }), el('dd', { text: desc.value }));
    if (secure && secure.value !== null) rows.push(el('dt', { text: 'secure' }), el('dd', { text: secure.value ? 'yes' : 'no' }));
    if (data && data.value !== null) {
      const nums = data.value && typeof data.value === 'object' ? Object.entries(data.value) : [['value', data.value]];
      for (const [k, v] of nums) rows.push(el('dt', { text: k }), el('dd', { class: 'reading', 'data-key': k, text: valueText(data, v) }));
    }
    if (values && values.value && typeof values.value === 'object') {
      for (const [k, v] of Object.entries(values.value)) rows.push(el('dt', { text: k }), el('dd', { class: 'value', 'data-field': k, text: fieldText(v) }));
    }
    if (rssi && typeof rssi.value === 'number') rows.push(el('dt', { text: 'signal' }), el('dd', { class: 'rssi', text: rssi.value + ' dBm' }));
    c.dl.replaceChildren(...rows);
    c.switchLabel.hidden = !enable;
    // Not while a push of the switch is on its way: it shows what the user chose.
    if (enable && !c.box.disabled) c.box.checked = enable.value === true || (enable.value === null && enable.default === true);
    c.del.hidden = !get('delete');
  }
  const cards = ids.map((id) => sensorCards.get(id).card);
  const same = cards.length === box.children.length && cards.every((c, i) => box.children[i] === c);
  if (!same) box.replaceChildren(...cards);
}

async function learn() {
  const b = $('learn');
  b.disabled = true;
  const r = await api('POST', '/api/learn');
  b.disabled = false;
  if (!r.ok) { notify('Learn: ' + (r.data.error || r.status), true); return; }
  notify('Learn mode on: make the sensor send its teach-in');
}

function updateCountdown() {
  const c = $('learn-countdown');
  const left = Math.ceil(state.learnUntil - (Date.now() / 1000 + state.clockOffset));
  if (left > 0) {
    c.hidden = false;
    c.textContent = 'learning: ' + left + ' s';
  } else {
    c.hidden = true;
  }
}

// ---- the add-on

function renderAddon() {
  const r = state.resources.get('settings/addon_type');
  $('addon-view').hidden = !r;
  if (!r) return;
  const v = r.value !== null ? r.value : r.default;
  const current = v === null || v === undefined ? 'not chosen' : (ADDON_NAMES[v] !== undefined ? v + ': ' + ADDON_NAMES[v] : String(v));
  $('addon-current').textContent = 'now: ' + current;
  const sel = $('addon-type');
  if (document.activeElement !== sel && v !== null && v !== undefined && ADDON_NAMES[v] !== undefined) sel.value = String(v);
}

async function chooseAddon(e) {
  e.preventDefault();
  const v = $('addon-type').value;
  if (!window.confirm('Choose add-on board ' + v + ' (' + ADDON_NAMES[v] + ')? What the previous board left under addon/ goes.')) return;
  const r = await api('POST', '/api/push', { path: 'settings/addon_type', value: v });
  notify(r.ok ? 'Add-on ' + v + ' chosen' : 'Add-on: ' + (r.data.error || r.status), !r.ok);
}

// ---- the resource tree

const rows = new Map();  // path -> {value, time}

// Checks a value typed for an output as the device will read it; returns the error or ''.
function checkValue(type, text) {
  switch (type) {
    case 'trigger': return '';
    case 'boolean': return text === 'true' || text === 'false' ? '' : 'true or false';
    case 'numeric':
      return /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(text) && isFinite(Number(text)) ? '' : 'a finite number';
    case 'string': return new TextEncoder().encode(text).length <= 50000 ? '' : 'at most 50000 bytes';
    case 'json':
      try { JSON.parse(text); return ''; } catch (e) { return 'not JSON text'; }
    default: return 'unknown type';
  }
}

function pushForm(r) {
  const f = el('form', { class: 'row push' });
  let input = null;
  if (r.type === 'boolean') {
    input = el('select', { 'aria-label': 'value' }, el('option', { value: 'true', text: 'true' }), el('option', { value: 'false', text: 'false' }));
    // Starts at what the output holds, its default when nothing was pushed yet.
    if ((r.value !== null ? r.value : r.default) === false) input.value = 'false';
  } else if (r.type === 'json') {
    input = el('textarea', { rows: 2, 'aria-label': 'JSON value', placeholder: 'JSON' });
  } else if (r.type !== 'trigger') {
    input = el('input', { type: 'text', 'aria-label': 'value', placeholder: r.type === 'numeric' ? 'number' : 'text' });
    if (r.type === 'numeric') input.setAttribute('inputmode', 'decimal');
  }
  const err = el('p', { class: 'error' });
  const button = el('button', { type: 'submit', class: 'secondary', text: r.type === 'trigger' ? 'Push' : 'Set' });
  if (input) {
    // Only what the user changed is kept when the tree is built again.
    input.addEventListener('input', () => { input.dataset.edited = '1'; });
    f.append(input);
  }
  f.append(button, err);
  f.addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = input ? input.value : '';
    const why = checkValue(r.type, text);
    if (input) input.classList.toggle('invalid', why !== '');
    err.textContent = why ? 'Not sent: ' + why : '';
    if (why) return;
    button.disabled = true;
    const res = await api('POST', '/api/push', { path: r.path, value: text });
    button.disabled = false;
    err.textContent = res.ok ? '' : 'Refused: ' + (res.data.error || res.status);
    // Learn, clear and a sensor's delete act only on a second push within 5 s.
    if (res.ok) notify(r.type === 'trigger' ? r.path + ' pushed (a two-step action needs a second push within 5 s)' : r.path + ' set');
  });
  return f;
}

function resourceRow(r) {
  const value = el('span', { class: 'value' });
  const time = el('span', { class: 'time' });
  const name = el('div', { class: 'name' }, r.path.split('/').pop(),
    el('span', { class: 'type', text: r.kind + ', ' + r.type + (r.units ? ' (' + r.units + ')' : '') }));
  const right = el('div', null, value, time);
  if (r.kind === 'output') right.append(pushForm(r));
  const row = el('div', { class: 'res', 'data-path': r.path }, name, right);
  rows.set(r.path, { value, time, row });
  fillRow(r, rows.get(r.path));
  return row;
}

function fillRow(r, refs) {
  const shown = r.value !== null ? r.value : r.default;
  refs.value.textContent = valueText(r, shown);
  refs.time.textContent = r.timestamp ? timeText(r.timestamp) : (r.value === null && r.default !== null ? 'default' : '');
}

function renderRow(path) {
  const r = state.resources.get(path);
  const refs = rows.get(path);
  if (!r || !refs) return;
  fillRow(r, refs);
}

// What the user has typed into the tree's forms and where the cursor is, by resource path, so
// that a rebuild (a resource came or went) keeps them.
function typedInTree(tree) {
  const typed = new Map();
  for (const row of tree.querySelectorAll('.res[data-path]')) {
    const input = row.querySelector('input, textarea, select');
    if (input && input.dataset.edited) typed.set(row.dataset.path, { value: input.value, focused: input === document.activeElement });
  }
  return typed;
}

function restoreTyped(tree, typed) {
  for (const row of tree.querySelectorAll('.res[data-path]')) {
    const was = typed.get(row.dataset.path);
    const input = row.querySelector('input, textarea, select');
    if (!was || !input) continue;
    input.value = was.value;
    input.dataset.edited = '1';
    if (was.focused) input.focus();
  }
}

function renderTree() {
  const tree = $('tree');
  const open = new Set([...tree.querySelectorAll('details[open]')].map((d) => d.dataset.prefix));
  const typed = typedInTree(tree);
  const first = rows.size === 0;
  rows.clear();
  const root = { children: new Map(), leaves: [] };
  for (const path of [...state.resources.keys()].sort()) {
    const parts = path.split('/');
    let node = root;
    for (let i = 0; i < parts.length - 1; i++) {
      if (!node.children.has(parts[i])) node.children.set(parts[i], { children: new Map(), leaves: [], prefix: parts.slice(0, i + 1).join('/') });
      node = node.children.get(parts[i]);
    }
    node.leaves.push(state.resources.get(path));
  }
  const build = (node, depth) => {
    const out = [];
    for (const r of node.leaves) out.push(resourceRow(r));
    for (const [name, child] of node.children) {
      const d = el('details', { 'data-prefix': child.prefix }, el('summary', { text: name + '/' }));
      d.open = open.has(child.prefix) || (first && depth === 0);
      d.append(...build(child, depth + 1));
      out.push(d);
    }
    return out;
  };
  tree.replaceChildren(...build(root, 0));
  restoreTyped(tree, typed);
  if (state.resources.size === 0) tree.append(el('p', { class: 'muted', text: 'No resources: is the gateway running?' }));
}

// ---- plots

function plotWidth(box) {
  return Math.max(200, box.clientWidth - 16);
}

function makePlot(id, s) {
  const title = el('h3', null, s.key ? s.path + ' · ' + s.key : s.path, el('span', { class: 'now' }));
  const body = el('div', { class: 'chart' });
  s.box = el('div', { class: 'plot', 'data-series': id }, title, body);
  $('plots').append(s.box);
  if (!window.uPlot) {
    body.append(el('p', { class: 'muted', text: 'The chart library is missing (scripts/bootstrap installs it).' }));
    return;
  }
  const r = state.resources.get(s.path);
  const units = r && r.units ? r.units : '';
  s.chart = new window.uPlot({
    width: plotWidth(s.box), height: 150,
    legend: { show: false },
    // The hour the page keeps, or at least a minute, so that a few points are not spread wide.
    scales: { x: { time: true, range: (u, min, max) => [Math.max(Math.min(min, max - 60), max - HISTORY_S), max] } },
    series: [{}, { label: s.key || s.path, stroke: '#1f6feb', width: 1.5, points: { show: s.t.length < 60 } }],
    axes: [{}, { size: 50, label: units || undefined }],
  }, [s.t.slice(), s.v.slice()], body);
}

// A few charts a turn: redrawing them all at once stalls the page when many numbers move.
const PLOTS_PER_TURN = 4;

function renderPlots() {
  const now = Date.now();
  let drawn = 0;
  for (const [id, s] of state.series) {
    if (!s.box) { makePlot(id, s); s.dirty = true; s.drawnAt = 0; }
    if (!s.dirty || drawn >= PLOTS_PER_TURN) continue;
    if (now - (s.drawnAt || 0) < PLOT_REDRAW_MS) continue;
    drawn++;
    s.dirty = false;
    s.drawnAt = now;
    const last = s.v.length ? s.v[s.v.length - 1] : null;
    s.box.querySelector('.now').textContent = last === null ? '' : String(last);
    if (s.chart) s.chart.setData([s.t.slice(), s.v.slice()]);
  }
  $('plots-empty').hidden = state.series.size > 0;
}

// ---- session and start

async function checkSession() {
  const r = await api('GET', '/api/session');
  if (!r.ok) return false;
  state.csrf = r.data.csrf;
  state.passwordRequired = r.data.passwordRequired;
  $('logout').hidden = !(state.passwordRequired && r.data.authenticated);
  if (state.passwordRequired && !r.data.authenticated) { showLogin(); return false; }
  return true;
}

function showLogin() {
  if (state.events) { state.events.close(); state.events = null; }
  setLink(false);
  $('console').hidden = true;
  $('logout').hidden = true;
  document.querySelector('header .device').hidden = true;
  $('login').hidden = false;
  $('password').focus();
}

function showConsole() {
  $('login').hidden = true;
  document.querySelector('header .device').hidden = false;
  $('logout').hidden = !state.passwordRequired;
  $('console').hidden = false;
  connect();
}

async function login(e) {
  e.preventDefault();
  const r = await api('POST', '/api/login', { password: $('password').value });
  $('password').value = '';
  if (!r.ok) {
    $('login-error').textContent = r.status === 429 ? 'Too many wrong passwords: wait a little.' : 'Wrong password.';
    return;
  }
  $('login-error').textContent = '';
  state.csrf = r.data.csrf;
  showConsole();
}

async function logout() {
  await api('POST', '/api/logout');
  await checkSession();
  showLogin();
}

async function start() {
  $('learn').addEventListener('click', learn);
  $('addon-form').addEventListener('submit', chooseAddon);
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  setInterval(() => { renderPlots(); updateCountdown(); }, 250);
  // Times shown as "ago" age by themselves.
  setInterval(() => { if (state.resources.size) renderSensors(); }, 5000);
  window.addEventListener('resize', () => {
    for (const s of state.series.values()) if (s.chart) s.chart.setSize({ width: plotWidth(s.box), height: 150 });
  });
  if (await checkSession()) showConsole();
}

// For the browser test and the benchmark: what the plots hold, how many pushes came.
window.quenmiraConsole = {
  pushes: () => state.pushes,
  points: (path, key) => { const s = state.series.get(seriesId(path, key || '')); return s ? s.t.length : 0; },
  lastValue: (path, key) => { const s = state.series.get(seriesId(path, key || '')); return s && s.v.length ? s.v[s.v.length - 1] : null; },
  // The chart shows everything the page holds for it.
  drawn: (path, key) => {
    const s = state.series.get(seriesId(path, key || ''));
    return !!(s && s.chart && !s.dirty && s.t.length > 0 && s.chart.data[0].length === s.t.length);
  },
};

start();
