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
  if (typeof value === 'number' && isFinite(value)) out.push([prefix, isPlaceholder(prefix, value) ? null : value]);
  // A Boolean input, as 1 and 0 (not the flags inside a sensor's data).
  else if (typeof value === 'boolean' && prefix === '') out.push([prefix, value ? 1 : 0, true]);
  else if (value && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) numbersOf(v, prefix ? prefix + '.' + k : k, out);
  }
  return out;
}

// The gateway's counters, start time and period (status/, in counts and seconds) are for
// /metrics, not for the plots; whether it runs and its round trips are plotted.
function plotted(r) {
  const statusFigure = r && r.path.startsWith('status/') && (r.units === 'count' || r.units === 's');
  return r && r.kind === 'input' && !statusFigure &&
    (r.type === 'numeric' || r.type === 'json' || r.type === 'boolean');
}

function seriesId(path, key) { return path + '#' + key; }

// A line breaks where no value came for this many of the series' periods.
const GAP_PERIODS = 4;

// The series' period: the median of its last intervals.
function periodOf(s) {
  const d = [];
  for (let i = s.t.length - 1; i > 0 && d.length < 9; i--) if (s.v[i] !== null && s.v[i - 1] !== null) d.push(s.t[i] - s.t[i - 1]);
  if (d.length === 0) return 0;
  d.sort((a, b) => a - b);
  return d[Math.floor(d.length / 2)];
}

function addPoint(path, key, t, v, bool) {
  const id = seriesId(path, key);
  let s = state.series.get(id);
  if (!s) {
    s = { path, key, t: [], v: [], chart: null, dirty: true, box: null, bool: !!bool };
    state.series.set(id, s);
  }
  let n = s.t.length;
  // A value after a long silence does not join the one before it.
  const period = periodOf(s);
  if (v !== null && n > 0 && s.v[n - 1] !== null && period > 0 && t - s.t[n - 1] > GAP_PERIODS * period && t - s.t[n - 1] >= 2) {
    s.t.push(s.t[n - 1] + period); s.v.push(null); n++;
  }
  // One point a second, the newest of the second standing for it.
  if (n > 0 && Math.floor(s.t[n - 1]) === Math.floor(t)) { if (v !== null || s.v[n - 1] === null) { s.t[n - 1] = t; s.v[n - 1] = v; } }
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
    const r = state.resources.get(h.path);
    const bool = !!r && r.type === 'boolean';
    for (const [t, v] of h.points) addPoint(h.path, h.key, t, isPlaceholder(h.key, v) ? null : v, bool);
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
      for (const [k, v, b] of numbersOf(d.resource.value, '', [])) addPoint(path, k, d.resource.timestamp, v, b);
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
    for (const [k, v, b] of numbersOf(d.value, '', [])) addPoint(d.path, k, d.timestamp, v, b);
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
  $('sensors-view').hidden = !state.resources.has('settings/learn') || page.id !== '';
  if (sensorsChanged) renderDevices();
  watchLearning();
  renderConverter();
  renderAddon();
  if (state.structureDirty) renderTree();
  else for (const p of state.dirtyPaths) renderRow(p);
  state.structureDirty = false;
  state.dirtyPaths.clear();
  renderPlots();
  updateCountdown();
}

// ---- sensors

// The gateway's profile catalogue, for the profile choice: number ("A5-02-05") -> title, and
// the units of each profile's fields by their names.
const profileTitles = new Map();
const profileUnits = new Map();
let profilesAsked = false;

async function loadProfiles() {
  if (profilesAsked) return;
  profilesAsked = true;
  const r = await api('GET', '/api/profiles');
  if (!r.ok || !Array.isArray(r.data)) { profilesAsked = false; return; }
  const list = el('datalist', { id: 'eep-profiles' });
  for (const p of r.data) {
    profileTitles.set(p.number, p.title);
    if (p.units && typeof p.units === 'object') profileUnits.set(p.number, p.units);
    list.append(el('option', { value: p.number, label: p.title }));
  }
  document.body.append(list);
  state.structureDirty = true;
  scheduleRender();
}

// A profile as the catalogue numbers it ("A5-02-05") from the gateway's six characters or a
// typed "a5-02-05", or '' when it is not three hex bytes.
function profileNumber(eep) {
  const m = /^\s*([0-9a-f]{2})[-\s]?([0-9a-f]{2})[-\s]?([0-9a-f]{2})\s*$/i.exec(eep || '');
  return m ? (m[1] + '-' + m[2] + '-' + m[3]).toUpperCase() : '';
}

function profileTitle(eep) {
  return profileTitles.get(profileNumber(eep)) || '';
}

// A field's unit as the sensor's profile in the catalogue gives it, else by its name.
function fieldUnit(eep, key) {
  const units = profileUnits.get(profileNumber(eep));
  if (units && Object.prototype.hasOwnProperty.call(units, key)) return units[key];
  return unitOf(key);
}

// Units by the names the decoders give their readings, where no profile tells them.
const UNITS = [
  [/^temperature/i, '°C'], [/^humidity/i, '%'], [/^(illumination|illuminance)/i, 'lx'],
  [/^(co2|concentration)/i, 'ppm'], [/^(volts|voltage|supply)/i, 'V'], [/^current/i, 'A'],
];

function unitOf(key) {
  const u = UNITS.find(([re]) => re.test(key || ''));
  return u ? u[1] : '';
}

// What a decoder sends for a reading it does not have: a missing temperature probe (-1000 or
// below) and Volts -1 without a supply reading.
function isPlaceholder(key, v) {
  if (typeof v !== 'number') return false;
  return (/^temperature/i.test(key || '') && v <= -1000) || (/^volts$/i.test(key || '') && v === -1);
}

function numberText(v) {
  return String(Math.round(v * 1000) / 1000);
}

// A reading as the page shows it: a number with its unit, "—" for a placeholder, an
// enumeration's text with its code.
function readingText(key, v, units) {
  if (isPlaceholder(key, v)) return '—';
  if (v && typeof v === 'object' && 'text' in v) return v.text + ' (' + v.value + ')';
  if (typeof v === 'number') {
    const u = units !== undefined ? units : unitOf(key);
    return numberText(v) + (u ? ' ' + u : '');
  }
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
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

function sensorOf(id) {
  const get = (leaf) => state.resources.get('sensors/' + id + '/' + leaf);
  const value = (leaf) => { const r = get(leaf); return r ? (r.value !== null ? r.value : r.default) : null; };
  const data = get('data');
  const desc = value('description');
  const enable = get('enable');
  return {
    id, get, value,
    name: desc ? desc : id,
    eep: value('eep') || '',
    last: data && data.timestamp ? data.timestamp : 0,
    rssi: typeof value('rssi') === 'number' ? value('rssi') : null,
    enabled: enable ? value('enable') === true : null,
  };
}

// ---- the device table

const table = { sort: 'name', dir: 1, rows: new Map() };  // id -> {tr, cells}

function sortKey(s, key) {
  switch (key) {
    case 'profile': return profileNumber(s.eep) || s.eep;
    case 'last': return -s.last;  // the newest first
    case 'rssi': return s.rssi === null ? Infinity : -s.rssi;  // the strongest first, the unheard last
    case 'enabled': return s.enabled ? 0 : 1;
    default: return s.name.toLowerCase();
  }
}

function deviceRow(id) {
  const cells = {
    name: el('td', { class: 'name' }), profile: el('td', { class: 'profile' }),
    last: el('td', { class: 'last' }), rssi: el('td', { class: 'rssi' }), enabled: el('td', { class: 'enabled' }),
  };
  const tr = el('tr', { class: 'sensor-row', 'data-id': id }, cells.name, cells.profile, cells.last, cells.rssi, cells.enabled);
  tr.tabIndex = 0;
  tr.addEventListener('click', () => openSensor(id));
  tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') openSensor(id); });
  return { tr, cells };
}

function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function renderDevices() {
  const ids = sensorIds();
  $('sensors-empty').hidden = ids.length > 0;
  $('devices').hidden = ids.length === 0;
  for (const id of [...table.rows.keys()]) if (!ids.includes(id)) table.rows.delete(id);
  const sensors = ids.map(sensorOf);
  for (const s of sensors) {
    if (!table.rows.has(s.id)) table.rows.set(s.id, deviceRow(s.id));
    const { cells } = table.rows.get(s.id);
    setText(cells.name, s.name);
    const title = profileTitle(s.eep);
    cells.profile.replaceChildren(el('span', { class: 'number', text: s.eep ? profileNumber(s.eep) || s.eep : 'not set' }),
      title ? el('span', { class: 'title', text: title }) : null);
    setText(cells.last, s.last ? agoText(s.last) : 'never');
    setText(cells.rssi, s.rssi === null ? '—' : s.rssi + ' dBm');
    setText(cells.enabled, s.enabled === null ? '—' : (s.enabled ? 'yes' : 'no'));
  }
  sensors.sort((a, b) => {
    const x = sortKey(a, table.sort), y = sortKey(b, table.sort);
    return (x < y ? -1 : x > y ? 1 : a.id < b.id ? -1 : 1) * table.dir;
  });
  const body = $('devices-body');
  const trs = sensors.map((s) => table.rows.get(s.id).tr);
  if (!(trs.length === body.children.length && trs.every((t, i) => body.children[i] === t))) body.replaceChildren(...trs);
  for (const th of document.querySelectorAll('#devices th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === table.sort ? (table.dir > 0 ? 'ascending' : 'descending') : 'none');
  }
  if (page.id && !ids.includes(page.id)) closeSensor();
  else if (page.id) renderSensorPage();
}

function sortBy(key) {
  table.dir = table.sort === key ? -table.dir : 1;
  table.sort = key;
  renderDevices();
}

// ---- a sensor's page

const page = { id: '' };

function openSensor(id) {
  page.id = id;
  $('sensor-page').dataset.sensor = id;
  $('sensor-description').value = sensorOf(id).value('description') || '';
  $('sensor-profile').value = '';
  $('sensor-profile-error').textContent = '';
  $('sensor-enable-state').textContent = '';
  $('sensors-view').hidden = true;
  $('sensor-page').hidden = false;
  renderSensorPage();
  placePlots();
  window.scrollTo(0, 0);
}

function closeSensor() {
  page.id = '';
  delete $('sensor-page').dataset.sensor;
  $('sensor-page').hidden = true;
  $('sensors-view').hidden = !state.resources.has('settings/learn');
  placePlots();
}

function renderSensorPage() {
  const s = sensorOf(page.id);
  setText($('sensor-name'), s.name);
  const title = profileTitle(s.eep);
  const facts = [
    el('dt', { text: 'ID' }), el('dd', { text: s.id }),
    el('dt', { text: 'profile' }), el('dd', { class: 'profile', text: s.eep || 'not set' }),
  ];
  if (title) facts.push(el('dt', { text: 'device' }), el('dd', { class: 'profile-title', text: title }));
  facts.push(el('dt', { text: 'last telegram' }),
    el('dd', { class: 'last', text: s.last ? timeText(s.last) + ' (' + agoText(s.last) + ')' : 'none yet' }));
  facts.push(el('dt', { text: 'signal' }), el('dd', { class: 'rssi', text: s.rssi === null ? '—' : s.rssi + ' dBm' }));
  const secure = s.value('secure');
  if (secure !== null) facts.push(el('dt', { text: 'secure' }), el('dd', { text: secure ? 'yes' : 'no' }));
  $('sensor-facts').replaceChildren(...facts);
  const readings = [];
  const data = s.value('data');
  if (data !== null && data !== undefined) {
    const fields = typeof data === 'object' && !Array.isArray(data) ? Object.entries(data) : [['value', data]];
    for (const [k, v] of fields) readings.push(el('dt', { text: k }), el('dd', { class: 'reading', 'data-key': k, text: readingText(k, v) }));
  }
  const values = s.value('values');
  if (values && typeof values === 'object') {
    for (const [k, v] of Object.entries(values)) readings.push(el('dt', { text: k }), el('dd', { class: 'value', 'data-field': k, text: readingText(k, v, fieldUnit(s.eep, k)) }));
  }
  $('sensor-readings').replaceChildren(...readings);
  $('sensor-readings-empty').hidden = readings.length > 0;
  const box = $('sensor-enable');
  $('sensor-enable-label').hidden = s.enabled === null;
  if (!box.disabled && s.enabled !== null) box.checked = s.enabled;
  $('sensor-delete').hidden = !s.get('delete');
}

async function renameSensor(e) {
  e.preventDefault();
  const id = page.id;
  const text = $('sensor-description').value.trim();
  const r = await api('POST', '/api/push', { path: 'sensors/' + id + '/description', value: text });
  notify(r.ok ? (text ? 'Sensor ' + id + ' is now "' + text + '"' : 'Description of ' + id + ' cleared') : 'Rename: ' + (r.data.error || r.status), !r.ok);
}

async function chooseProfile(e) {
  e.preventDefault();
  const id = page.id;
  const typed = $('sensor-profile').value;
  const err = $('sensor-profile-error');
  const number = profileNumber(typed);
  // Only a profile of the catalogue: the gateway decodes no other.
  if (!number) { err.textContent = 'Not set: "' + typed.trim() + '" is not a profile number such as A5-02-05.'; return; }
  if (!profileTitles.has(number)) { err.textContent = 'Not set: ' + number + ' is not in the gateway\'s profile catalogue.'; return; }
  err.textContent = '';
  const value = number.replace(/-/g, '');
  const r = await api('POST', '/api/push', { path: 'sensors/' + id + '/eep', value });
  if (!r.ok) { err.textContent = 'Refused: ' + (r.data.error || r.status); return; }
  notify('Profile of ' + id + ' set to ' + number + ' (' + profileTitles.get(number) + ')');
  $('sensor-profile').value = '';
}

async function enableSensor() {
  const id = page.id;
  const box = $('sensor-enable');
  const want = box.checked;
  const status = $('sensor-enable-state');
  box.disabled = true;
  status.textContent = want ? 'enabling…' : 'disabling…';
  const r = await api('POST', '/api/push', { path: 'sensors/' + id + '/enable', value: want ? 'true' : 'false' });
  box.disabled = false;
  if (r.ok) status.textContent = want ? 'enabled: its telegrams are decoded' : 'disabled: its telegrams are ignored';
  else { box.checked = !want; status.textContent = 'Refused: ' + (r.data.error || r.status); }
}

async function deleteSensor() {
  const id = page.id;
  if (!window.confirm('Delete sensor ' + sensorOf(id).name + ' (' + id + ')? It has to be learned again to come back.')) return;
  const del = $('sensor-delete');
  del.disabled = true;
  const r = await api('POST', '/api/sensors/delete', { id });
  del.disabled = false;
  notify(r.ok ? 'Sensor ' + id + ' deleted' : 'Delete: ' + (r.data.error || r.status), !r.ok);
  if (r.ok) closeSensor();
}

// ---- learn mode

// Until when the gateway learns (device time, seconds; 0 when not): its own input when it has
// one, else what this console saw of the learn pushes.
function learnUntil() {
  const r = state.resources.get('status/learn_until');
  if (r && typeof r.value === 'number') return r.value;
  return state.learnUntil || 0;
}

function deviceNow() {
  return Date.now() / 1000 + state.clockOffset;
}

function learning() {
  return learnUntil() > deviceNow();
}

// Sensors that came while learning, announced once their profile is known.
const news = { known: null, pending: new Set(), wasLearning: false };

function watchLearning() {
  const on = learning();
  // The gateway decodes nothing while it learns: the plots show that as a gap.
  if (on && !news.wasLearning) breakLines(deviceNow());
  news.wasLearning = on;
  const ids = sensorIds();
  if (news.known === null) news.known = new Set(ids);
  for (const id of ids) {
    if (news.known.has(id)) continue;
    news.known.add(id);
    if (on) news.pending.add(id);
  }
  for (const id of news.known) if (!ids.includes(id)) { news.known.delete(id); news.pending.delete(id); }
  for (const id of [...news.pending]) {
    const eep = sensorOf(id).eep;
    if (!eep) continue;
    news.pending.delete(id);
    const text = 'new sensor ' + id + ', profile ' + (profileNumber(eep) || eep);
    $('learn-news').append(el('li', { 'data-sensor': id, text }));
    $('learn-news').hidden = false;
    notify(text);
  }
}

async function learn(e) {
  e.preventDefault();  // a press of the button does not fold its section
  const b = $('learn');
  b.disabled = true;
  const r = await api('POST', '/api/learn');
  b.disabled = false;
  if (!r.ok) { notify('Learn: ' + (r.data.error || r.status), true); return; }
  notify('Learn mode on: make the sensor send its teach-in');
}

function updateCountdown() {
  const c = $('learn-countdown');
  const left = Math.ceil(learnUntil() - deviceNow());
  if (left > 0) {
    c.hidden = false;
    c.textContent = 'learning: ' + left + ' s';
  } else {
    c.hidden = true;
  }
}

// ---- settings with named choices: the converter's inputs and the add-on

const INPUT_KINDS = { 0: '0–10 V or 0–20 mA (from zero)', 1: '4–20 mA (live zero)' };
const GAINS = { 0: '×1', 1: '×2', 2: '×4', 3: '×8' };
const CONVERTER_ADDRESSES = { 0: '0x68', 1: '0x6C', 2: '0x6A', 3: '0x6E' };
const EXPANDER_ADDRESSES = { 0: '0x20', 1: '0x21', 2: '0x22', 3: '0x23' };

// The numeric outputs that take one of a few codes, by path.
const CHOICES = [
  [/^settings\/addon_type$/, ADDON_NAMES],
  [/(^|\/)uc_input\d+\/interface$/, INPUT_KINDS],
  [/(^|\/)uc_input\d+\/gain$/, GAINS],
  [/^(addon\/)?settings\/i2c_address$/, CONVERTER_ADDRESSES],
  [/^addon\/i2c_address$/, EXPANDER_ADDRESSES],
];

function choicesFor(path) {
  const c = CHOICES.find(([re]) => re.test(path));
  return c ? c[1] : null;
}

function currentOf(r) {
  return r ? (r.value !== null ? r.value : r.default) : null;
}

function choiceText(names, v) {
  return names[v] !== undefined ? names[v] : (v === null || v === undefined ? 'not set' : v + ' (not a known choice)');
}

function choiceSelect(names, label) {
  const sel = el('select', { 'aria-label': label });
  for (const [code, name] of Object.entries(names)) sel.append(el('option', { value: code, text: name }));
  return sel;
}

const converter = { key: '', inputs: [] };  // the inputs' prefixes the form was built for

function converterInputs() {
  const out = [];
  for (const p of state.resources.keys()) {
    const m = /^((addon\/)?uc_input\d+)\/value$/.exec(p);
    if (m) out.push(m[1]);
  }
  return out.sort();
}

function converterRow(prefix) {
  const res = (leaf) => state.resources.get(prefix + '/' + leaf);
  const f = el('form', { class: 'converter-input', 'data-input': prefix });
  const fields = {};
  const add = (leaf, label, control) => {
    if (!res(leaf)) return;
    fields[leaf] = control;
    control.addEventListener('input', () => { control.dataset.edited = '1'; });
    f.append(el('label', null, label, control));
  };
  add('interface', 'kind', choiceSelect(INPUT_KINDS, 'input kind'));
  add('gain', 'gain', choiceSelect(GAINS, 'gain'));
  const period = el('input', { type: 'number', 'aria-label': 'period in seconds' });
  period.min = '1'; period.step = '1';
  add('period', 'period (s)', period);
  const enable = el('input', { type: 'checkbox', 'aria-label': 'enabled' });
  add('enable', 'enabled', enable);
  const now = el('span', { class: 'now' });
  const status = el('span', { class: 'status muted' });
  const apply = el('button', { type: 'submit', text: 'Apply' });
  f.prepend(el('h3', { text: prefix.replace('addon/', 'add-on ') }));
  f.append(now, apply, status);
  f.addEventListener('submit', async (e) => {
    e.preventDefault();
    const pushes = [];
    for (const [leaf, c] of Object.entries(fields)) {
      if (leaf === 'enable') pushes.push([leaf, c.checked ? 'true' : 'false']);
      else pushes.push([leaf, c.value]);
    }
    const p = fields.period;
    if (p && !(Number(p.value) >= 1 && Number.isInteger(Number(p.value)))) { status.textContent = 'Not sent: the period is a whole number of seconds, 1 or more'; return; }
    apply.disabled = true;
    status.textContent = 'sending…';
    const failed = [];
    for (const [leaf, value] of pushes) {
      const r = await api('POST', '/api/push', { path: prefix + '/' + leaf, value });
      if (!r.ok) failed.push(leaf + ': ' + (r.data.error || r.status));
    }
    apply.disabled = false;
    for (const c of Object.values(fields)) delete c.dataset.edited;
    status.textContent = failed.length ? 'Refused: ' + failed.join('; ') : 'applied';
  });
  return { f, fields, now, res };
}

function renderConverter() {
  const inputs = converterInputs();
  const key = inputs.map((p) => p + ':' + ['interface', 'gain', 'period', 'enable'].filter((l) => state.resources.has(p + '/' + l)).join(',')).join(' ');
  $('converter-view').hidden = inputs.length === 0;
  if (key !== converter.key) {
    converter.key = key;
    converter.inputs = inputs.map(converterRow);
    $('converter-inputs').replaceChildren(...converter.inputs.map((c) => c.f));
  }
  for (const c of converter.inputs) {
    for (const [leaf, control] of Object.entries(c.fields)) {
      if (control.dataset.edited || control === document.activeElement) continue;
      const v = currentOf(c.res(leaf));
      if (leaf === 'enable') control.checked = v === true;
      else if (v !== null && v !== undefined) control.value = String(v);
    }
    const value = c.res('value');
    const v = currentOf(value);
    c.now.textContent = typeof v === 'number' ? readingText('', v, value.units || '') : '—';
  }
  const addr = state.resources.get('settings/i2c_address');
  $('converter-address-row').hidden = !addr;
  const sel = $('converter-address');
  if (addr && document.activeElement !== sel) sel.value = String(currentOf(addr));
}

async function chooseConverterAddress() {
  const v = $('converter-address').value;
  const r = await api('POST', '/api/push', { path: 'settings/i2c_address', value: v });
  notify(r.ok ? 'Converter address ' + CONVERTER_ADDRESSES[v] : 'Address: ' + (r.data.error || r.status), !r.ok);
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
  const names = r.type === 'numeric' ? choicesFor(r.path) : null;
  if (names) {
    input = choiceSelect(names, 'value');
    const v = currentOf(r);
    if (names[v] !== undefined) input.value = String(v);
  } else if (r.type === 'boolean') {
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
  const names = r.type === 'numeric' ? choicesFor(r.path) : null;
  refs.value.textContent = names && shown !== null ? shown + ': ' + choiceText(names, shown) : valueText(r, shown);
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

// Where a series' chart goes: the open sensor's page for its readings, else the plots.
function plotHome(s) {
  return page.id && s.path.startsWith('sensors/' + page.id + '/') ? $('sensor-plots') : $('plots');
}

function placePlots() {
  for (const s of state.series.values()) {
    if (!s.box) continue;
    const home = plotHome(s);
    if (s.box.parentElement !== home) {
      home.append(s.box);
      if (s.chart) s.chart.setSize({ width: plotWidth(s.box), height: 150 });
    }
  }
  $('sensor-plots-empty').hidden = !page.id || $('sensor-plots').querySelector('.plot') !== null;
}

function seriesUnits(s) {
  const r = state.resources.get(s.path);
  if (r && r.units) return r.units;
  const m = r && /^sensors\/([^/]+)\/values$/.exec(r.path);
  if (m) return fieldUnit((state.resources.get('sensors/' + m[1] + '/eep') || {}).value, s.key.split('.')[0]);
  return r && r.path.startsWith('sensors/') ? unitOf(s.key.split('.')[0]) : '';
}

// Axis numbers with a true minus sign, which the label's width keeps.
function axisNumber(v) {
  if (v === null || v === undefined) return '';
  return numberText(v).replace(/^-/, '\u2212');
}

// Time labels in the device's time: hours and minutes, with seconds when the ticks are closer
// than a minute.
function timeLabels(u, splits, axisIdx, foundSpace, foundIncr) {
  return splits.map((t) => {
    const d = new Date((t - state.clockOffset) * 1000);
    const hm = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    return foundIncr < 60 ? hm + ':' + String(d.getSeconds()).padStart(2, '0') : hm;
  });
}

// The hour the page keeps, or at least a minute, so that a few points are not spread wide; from
// the data itself, as the scale's own guess for a single point is a wide span around it. A little
// room on the right keeps the newest dot whole.
function timeRange(u) {
  const t = u.data[0];
  if (!t || t.length === 0) return [deviceNow() - 60, deviceNow()];
  const hi = t[t.length - 1];
  const lo = Math.max(Math.min(t[0], hi - 60), hi - HISTORY_S);
  return [lo, hi + Math.max(1, (hi - lo) * 0.02)];
}

// A gap in every line from t on: nothing is decoded while the gateway learns.
function breakLines(t) {
  for (const s of state.series.values()) {
    const n = s.t.length;
    if (n === 0 || s.v[n - 1] === null || t <= s.t[n - 1]) continue;
    s.t.push(t); s.v.push(null); s.dirty = true;
  }
}

function plotWidth(box) {
  return Math.max(200, box.clientWidth - 16);
}

function makePlot(id, s) {
  const title = el('h3', null, s.key ? s.path + ' · ' + s.key : s.path, el('span', { class: 'now' }));
  const body = el('div', { class: 'chart' });
  s.box = el('div', { class: 'plot', 'data-series': id }, title, body);
  plotHome(s).append(s.box);
  if (!window.uPlot) {
    body.append(el('p', { class: 'muted', text: 'The chart library is missing (scripts/bootstrap installs it).' }));
    return;
  }
  const units = seriesUnits(s);
  const line = { label: s.key || s.path, stroke: '#1f6feb', width: 1.5, spanGaps: false,
    // A point alone between gaps, or the only one, has no line: its dot shows it.
    points: { show: (u) => u.data[0].length < 120, size: 6, fill: '#1f6feb' } };
  if (s.bool && window.uPlot.paths && window.uPlot.paths.stepped) {
    line.paths = window.uPlot.paths.stepped({ align: 1 });
    s.stepped = true;
  }
  const yScale = s.bool ? { range: [-0.1, 1.1] } : {
    // A flat line or a single value gets some room above and below.
    range: (u, min, max) => (min === max || min === null ? [(min || 0) - 1, (max || 0) + 1] : window.uPlot.rangeNum(min, max, 0.1, true)),
  };
  s.chart = new window.uPlot({
    width: plotWidth(s.box), height: 150,
    legend: { show: false },
    scales: {
      // The hour the page keeps, or at least a minute, so that a few points are not spread wide.
      x: { time: true, range: timeRange },
      y: yScale,
    },
    series: [{}, line],
    axes: [
      { space: 70, values: timeLabels },
      {
        label: units || undefined,
        values: s.bool ? (u, splits) => splits.map((v) => (v === 0 ? 'off' : v === 1 ? 'on' : '')) : (u, splits) => splits.map(axisNumber),
        splits: s.bool ? () => [0, 1] : undefined,
        // Wide enough for the longest label, its minus sign included.
        size: (u, values) => 18 + 8 * Math.max(3, ...(values || []).map((v) => String(v).length)) + (units ? 14 : 0),
      },
    ],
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
    const last = lastNumber(s);
    s.box.querySelector('.now').textContent = last === null ? '' : (s.bool ? (last ? 'on' : 'off') : readingText(s.key, last, seriesUnits(s)));
    if (s.chart) s.chart.setData([s.t.slice(), s.v.slice()]);
  }
  placePlots();
  $('plots-empty').hidden = $('plots').querySelector('.plot') !== null;
}

function lastNumber(s) {
  for (let i = s.v.length - 1; i >= 0; i--) if (s.v[i] !== null) return s.v[i];
  return null;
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
  for (const th of document.querySelectorAll('#devices th[data-sort]')) th.querySelector('button').addEventListener('click', () => sortBy(th.dataset.sort));
  $('sensor-back').addEventListener('click', closeSensor);
  $('rename-form').addEventListener('submit', renameSensor);
  $('profile-form').addEventListener('submit', chooseProfile);
  $('sensor-enable').addEventListener('change', enableSensor);
  $('sensor-delete').addEventListener('click', deleteSensor);
  $('addon-form').addEventListener('submit', chooseAddon);
  $('converter-address').addEventListener('change', chooseConverterAddress);
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  setInterval(() => { renderPlots(); updateCountdown(); }, 250);
  // Times shown as "ago" age by themselves.
  setInterval(() => { if (state.resources.size) renderDevices(); }, 5000);
  window.addEventListener('resize', () => {
    for (const s of state.series.values()) if (s.chart) s.chart.setSize({ width: plotWidth(s.box), height: 150 });
  });
  // On a phone the device table (or the converter's inputs) comes first and the rest stays
  // folded until asked for.
  if (window.matchMedia('(max-width: 40rem)').matches) {
    for (const d of document.querySelectorAll('main .fold')) if (!d.closest('#sensors-view, #converter-view')) d.open = false;
  }
  if (await checkSession()) showConsole();
}

// For the browser test and the benchmark: what the plots hold, how many pushes came.
window.quenmiraConsole = {
  pushes: () => state.pushes,
  points: (path, key) => { const s = state.series.get(seriesId(path, key || '')); return s ? s.t.length : 0; },
  lastValue: (path, key) => { const s = state.series.get(seriesId(path, key || '')); return s ? lastNumber(s) : null; },
  stepped: (path, key) => { const s = state.series.get(seriesId(path, key || '')); return !!(s && s.chart && s.stepped); },
  // The series' values as the chart holds them, gaps as null.
  values: (path, key) => { const s = state.series.get(seriesId(path, key || '')); return s ? s.v.slice() : []; },
  // The chart shows everything the page holds for it.
  drawn: (path, key) => {
    const s = state.series.get(seriesId(path, key || ''));
    return !!(s && s.chart && !s.dirty && s.t.length > 0 && s.chart.data[0].length === s.t.length);
  },
};

start();
