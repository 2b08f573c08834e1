// One phase of the web console's browser test: headless Chromium through puppeteer-core against
// quenmira-web and the simulated device that the C++ test started. It exits 0 when every check
// of the phase held, and saves screenshots of what it saw.
//
//   node browser_test.mjs PHASE
// with QM_URL (the console), QM_ROOT (the device root), QM_SIM (quenmira-sim, for ctl) and
// QM_EMULATOR (what runs it in a cross build, else empty), QM_SHOTS (the screenshot folder),
// QM_PASSWORD (phase password), QM_CHROMIUM (the browser).
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../web/package.json'));
const puppeteer = require('puppeteer-core');

const phase = process.argv[2];
const url = process.env.QM_URL;
const shots = process.env.QM_SHOTS;
// Every wait ends on a real deadline: CI runs on a busy two-core machine.
const WAIT_MS = 30000;

// In a cross build the simulator runs under the emulator that runs the tests (QM_EMULATOR).
const emulator = (process.env.QM_EMULATOR || '').split(' ').filter((w) => w !== '');

function ctl(...args) {
  const argv = [...emulator.slice(1), process.env.QM_SIM, '--root', process.env.QM_ROOT, 'ctl', ...args];
  return execFileSync(emulator.length > 0 ? emulator[0] : argv.shift(), argv, { encoding: 'utf8' });
}

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
  console.log('ok: ' + what);
}

async function waitFor(page, fn, what, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: WAIT_MS, polling: 100 }, ...args);
  } catch (e) {
    const seen = await page.evaluate(() => document.querySelector('main') ? document.querySelector('main').innerText.slice(0, 1500) : '');
    throw new Error('timed out waiting until ' + what + '; the page showed:\n' + seen);
  }
  console.log('ok: ' + what);
}

// Checks fn() every 100 ms until it holds, for WAIT_MS at most.
async function eventually(fn, what) {
  const end = Date.now() + WAIT_MS;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting until ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
  console.log('ok: ' + what);
}

// Fills the typed push form of a resource in the tree, without sending it.
async function typeInTree(page, path, value) {
  const row = `.res[data-path="${path}"]`;
  await page.evaluate((row) => {
    const r = document.querySelector(row);
    for (let d = r.closest('details'); d; d = d.parentElement.closest('details')) d.open = true;
  }, row);
  const field = await page.$(`${row} form.push input, ${row} form.push select, ${row} form.push textarea`);
  if (field) {
    const tag = await field.evaluate((e) => e.tagName);
    if (tag === 'SELECT') await field.select(value);
    else {
      await field.click({ clickCount: 3 });
      await field.evaluate((e) => { e.value = ''; });
      await field.type(value);
    }
  }
}

// Fills the typed push form of a resource in the tree and sends it.
async function pushInTree(page, path, value) {
  await typeInTree(page, path, value);
  await page.click(`.res[data-path="${path}"] form.push button[type=submit]`);
}

function typedInTree(path) {
  const field = document.querySelector(`.res[data-path="${path}"] form.push input`);
  return field ? field.value : null;
}

async function openConsole(browser, width, height) {
  const page = await browser.newPage();
  await page.setViewport({ width: width || 1280, height: height || 900 });
  page.on('pageerror', (e) => { console.log('page error: ' + e.message); process.exitCode = 1; });
  page.on('dialog', (d) => d.accept());
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: join(shots, name + '.png'), fullPage: true });
  console.log('screenshot ' + name + '.png');
}

const phases = {
  // For bench/web_console: the page stays open while the benchmark pushes for QM_SECONDS; how
  // late its timers fire (the main thread's lag) and how many pushes it took.
  async bench(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.getElementById('link').textContent === 'live', 'the page is live');
    await page.evaluate(() => {
      window.benchLag = [];
      let last = performance.now();
      setInterval(() => { const now = performance.now(); window.benchLag.push(now - last - 50); last = now; }, 50);
      window.benchStats = () => {
        const lag = window.benchLag.slice().sort((a, b) => a - b);
        const at = (p) => lag.length ? Math.round(lag[Math.min(lag.length - 1, Math.floor(p * lag.length))]) : 0;
        window.benchLag = [];
        return { p50: at(0.5), p99: at(0.99), max: at(1) };
      };
    });
    // The lag of the page with nothing to do: what the machine's load alone costs.
    await new Promise((r) => setTimeout(r, 2000));
    const idle = await page.evaluate(() => window.benchStats());
    const before = await page.evaluate(() => window.quenmiraConsole.pushes());
    console.log('ready');
    await new Promise((r) => setTimeout(r, (Number(process.env.QM_SECONDS) + 2) * 1000));
    const result = await page.evaluate(() => window.benchStats());
    result.pushes = await page.evaluate(() => window.quenmiraConsole.pushes()) - before;
    result.idle = idle;
    console.log('result ' + JSON.stringify(result));
  },

  // Learn mode from the page teaches the sensor in; its profile is set in the tree.
  async learn(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.getElementById('mode').textContent === 'EnOcean gateway', 'the mode shows');
    // Half typed while resources come: the tree is built again and must keep it.
    await typeInTree(page, 'settings/description', 'half typed');
    await page.click('#learn');
    await waitFor(page, () => !document.getElementById('learn-countdown').hidden &&
      /learning: \d+ s/.test(document.getElementById('learn-countdown').textContent), 'the countdown runs');
    await eventually(() => ctl('learn') === 'on\n', 'the transceiver is in learn mode');
    await waitFor(page, () => document.querySelector('[data-sensor="E0180a1b2"]'), 'the sensor appears');
    await waitFor(page, () => document.querySelector('.res[data-path="sensors/E0180a1b2/eep"]'), 'its profile is in the tree');
    check(await page.evaluate(typedInTree, 'settings/description') === 'half typed',
      'what was typed in the tree stays while resources come');
    await pushInTree(page, 'sensors/E0180a1b2/eep', 'A50401');
    await waitFor(page, () => document.querySelector('[data-sensor="E0180a1b2"] .profile').textContent === 'A50401',
      'the profile set from the page shows');
    await shot(page, 'learn');
  },

  // The sensor sends: its values, the time of its last telegram and its plot; then its delete.
  async sensor(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.querySelector('[data-sensor="E0180a1b2"] .reading[data-key="Temperature"]'),
      'the sensor shows its values');
    check(await page.$eval('#learn-countdown', (e) => e.hidden), 'learn mode ended with the start of the gateway');
    ctl('sensor-send', '0180a1b2', 'Humidity=45', 'Temperature=23.5');
    // The profile carries the temperature in steps of 40/255 °C.
    await waitFor(page, () => Math.abs(parseFloat(document.querySelector(
      '[data-sensor="E0180a1b2"] .reading[data-key="Temperature"]').textContent) - 23.5) < 0.2,
    'a new telegram shows at once');
    check(!/none yet/.test(await page.$eval('[data-sensor="E0180a1b2"] .last', (e) => e.textContent)), 'the last telegram time shows');
    await waitFor(page, () => window.quenmiraConsole.points('sensors/E0180a1b2/data', 'Temperature') >= 1 &&
      window.quenmiraConsole.drawn('sensors/E0180a1b2/data', 'Temperature') &&
      Math.abs(window.quenmiraConsole.lastValue('sensors/E0180a1b2/data', 'Temperature') - 23.5) < 0.2, 'its plot has points');
    // A profile of the catalogue chosen in the card: its title, its values and the signal strength.
    await page.type('[data-sensor="E0180a1b2"] .profile-choice', 'A5-02-05');
    await page.click('[data-sensor="E0180a1b2"] .profile-form button');
    await waitFor(page, () => document.querySelector('[data-sensor="E0180a1b2"] .profile').textContent === 'A50205' &&
      document.querySelector('[data-sensor="E0180a1b2"] .profile-title').textContent === 'Temperature sensor, 0 to 40 °C',
    'the chosen profile shows with its title');
    ctl('sensor-send', '0180a1b2', 'Humidity=45', 'Temperature=23.5');
    // The same byte read by A5-02-05: 147 on 255..0 to 0..40 °C.
    await waitFor(page, () => {
      const v = document.querySelector('[data-sensor="E0180a1b2"] .value[data-field="Temperature"]');
      return v && Math.abs(parseFloat(v.textContent) - 16.94) < 0.01;
    }, 'the values of the catalogue profile show');
    await waitFor(page, () => document.querySelector('[data-sensor="E0180a1b2"] .rssi').textContent === '-45 dBm',
      'the signal strength shows');
    // A value of the wrong type is stopped in the page, before anything is sent.
    await pushInTree(page, 'settings/addon_type', 'five');
    await waitFor(page, () => /Not sent: a finite number/.test(
      document.querySelector('.res[data-path="settings/addon_type"] .error').textContent), 'a wrong type is refused in the page');
    // Markup in a value stays text.
    await pushInTree(page, 'settings/description', '<img src=x onerror="window.injected=1">');
    await waitFor(page, () => document.querySelector('.res[data-path="settings/description"] .value').textContent ===
      '<img src=x onerror="window.injected=1">', 'markup in a value shows as text');
    check(!(await page.evaluate(() => window.injected)) && !(await page.$('.res img')), 'nothing of it runs');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'sensors');
    await page.click('[data-sensor="E0180a1b2"] button.delete');
    await waitFor(page, () => !document.querySelector('[data-sensor="E0180a1b2"]') &&
      !document.querySelector('.res[data-path="sensors/E0180a1b2/data"]'), 'the deleted sensor goes from the page');
  },

  // Requests without the forgery token, or from another site, change nothing.
  async forgery(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.getElementById('mode').textContent === 'EnOcean gateway', 'the console is up');
    const status = await page.evaluate(async () => {
      const r = await fetch('/api/push', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: 'settings/description', value: 'forged' }) });
      return r.status;
    });
    check(status === 403, 'a push without the token is refused (' + status + ')');
    // A page of another site posts a form at the console, as a forged request would.
    const other = await browser.newPage();
    const answer = other.waitForResponse((r) => r.url().endsWith('/api/learn'), { timeout: WAIT_MS });
    await other.goto('data:text/html,' + encodeURIComponent('<form method=post action="' + url +
      'api/learn" enctype="text/plain"><input name=x value=1></form>' +
      '<script>document.forms[0].submit()</script>'));
    const forged = await answer;
    check(forged.status() === 403, 'a form posted from another site is refused (' + forged.status() + ')');
    const description = await page.evaluate(async () => {
      const r = await fetch('/api/resources');
      const list = await r.json();
      return list.resources.find((x) => x.path === 'settings/description').value;
    });
    check(description !== 'forged', 'the description is unchanged');
    check(ctl('learn') === 'off\n', 'learn mode did not start');
  },

  // A converter input's plot follows the voltage set through ctl.
  async converter(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.getElementById('mode').textContent === 'analog converter', 'the mode shows');
    await pushInTree(page, 'uc_input1/period', '1');
    await waitFor(page, () => document.querySelector('.res[data-path="uc_input1/period"] .value').textContent === '1', 'the period is set');
    await pushInTree(page, 'uc_input1/enable', 'true');
    ctl('adc', '68', '1', '1.5');
    await waitFor(page, () => window.quenmiraConsole.lastValue('uc_input1/value') === 75, 'the plot shows 1.5 V as 75 %');
    ctl('adc', '68', '1', '0.5');
    await waitFor(page, () => window.quenmiraConsole.lastValue('uc_input1/value') === 25, 'the plot follows to 0.5 V (25 %)');
    await waitFor(page, () => window.quenmiraConsole.points('uc_input1/value') >= 2 &&
      window.quenmiraConsole.drawn('uc_input1/value'), 'the plot has both');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'converter');
    const phone = await openConsole(browser, 390, 844);
    await waitFor(phone, () => window.quenmiraConsole.drawn('uc_input1/value'), 'the phone view plots too');
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 390, 'nothing is wider than the phone (' + wide + ' px)');
    await shot(phone, 'phone');
  },

  // With a password: a wrong one gets nothing, the right one the console.
  async password(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => !document.getElementById('login').hidden, 'the login form shows');
    await page.type('#password', 'not the password');
    await page.click('#login-form button[type=submit]');
    await waitFor(page, () => document.getElementById('login-error').textContent === 'Wrong password.', 'a wrong password is refused');
    check(await page.$eval('#console', (e) => e.hidden), 'the console stays hidden');
    check(await page.evaluate(async () => (await fetch('/api/resources')).status) === 401, 'the API answers 401');
    await shot(page, 'login');
    await page.type('#password', process.env.QM_PASSWORD);
    await page.click('#login-form button[type=submit]');
    await waitFor(page, () => !document.getElementById('console').hidden &&
      document.getElementById('mode').textContent === 'EnOcean gateway', 'the right password opens the console');
  },
};

async function main() {
  if (!phases[phase]) throw new Error('no phase ' + phase);
  const profile = mkdtempSync(join(tmpdir(), 'qm-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
  });
  // A phase that hangs ends here, with its browser, before whoever started it gives up and kills
  // this process, which would leave Chromium behind.
  const limitMs = phase === 'bench' ? (Number(process.env.QM_SECONDS) + 60) * 1000 : 75000;
  const guard = setTimeout(async () => {
    console.log('phase ' + phase + ' took over ' + limitMs / 1000 + ' s');
    await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
    process.exit(1);
  }, limitMs);
  try {
    await phases[phase](browser);
  } finally {
    clearTimeout(guard);
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => { console.log(e.stack || String(e)); process.exit(1); });
