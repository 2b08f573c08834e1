// One phase of the web console's browser test: headless Chromium through puppeteer-core against
// quenmira-web and the simulated device that the C++ test started. It exits 0 when every check
// of the phase held, and saves screenshots of what it saw.
//
//   node browser_test.mjs PHASE
// with QM_URL (the console), QM_ROOT (the device root), QM_SIM (quenmira-sim, for ctl) and
// QM_EMULATOR (what runs it in a cross build, else empty), QM_SHOTS (the screenshot folder),
// QM_PASSWORD (phase password), QM_CHROMIUM (the browser), QM_DHUB (dhub).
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

function dhub(...args) {
  const argv = [...emulator.slice(1), process.env.QM_DHUB, '--root', process.env.QM_ROOT, ...args];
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

// Sends the sensor's telegram until the page shows fn() true: the gateway takes a new profile
// from its own event of the Data Hub, in its own time, and decodes the telegrams before it by the
// old one.
async function sendUntil(page, sensor, fn, what, ...args) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    ctl('sensor-send', sensor, 'Humidity=45', 'Temperature=23.5');
    try {
      await page.waitForFunction(fn, { timeout: 1000, polling: 100 }, ...args);
      console.log('ok: ' + what);
      return;
    } catch (e) {
      if (Date.now() > end) throw new Error('timed out waiting until ' + what);
    }
  }
}

// Fills the typed push form of a resource in the tree, without sending it.
async function typeInTree(page, path, value) {
  const row = `.res[data-path="${path}"]`;
  // The tree is drawn a frame after the resources come: the row may not be there yet.
  await waitFor(page, (row) => document.querySelector(row + ' form.push'), 'the tree has ' + path, row);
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

async function shot(page, name, fullPage = true) {
  await page.screenshot({ path: join(shots, name + '.png'), fullPage });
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

  // Learn mode from the page teaches the sensor in and announces it; its profile is set in the tree.
  async learn(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.getElementById('mode').textContent === 'EnOcean gateway', 'the mode shows');
    // Half typed while resources come: the tree is built again and must keep it.
    await typeInTree(page, 'settings/description', 'half typed');
    await page.click('#learn');
    await waitFor(page, () => !document.getElementById('learn-countdown').hidden &&
      /learning: \d+ s/.test(document.getElementById('learn-countdown').textContent), 'the countdown runs');
    await eventually(() => ctl('learn') === 'on\n', 'the transceiver is in learn mode');
    check(await page.$eval('#sensors-view details', (e) => e.open), 'the Learn button does not fold the devices');
    await waitFor(page, () => document.querySelector('#devices tr.sensor-row[data-id="E0180a1b2"]'), 'the sensor appears in the device table');
    await waitFor(page, () => document.querySelector('.res[data-path="sensors/E0180a1b2/eep"]'), 'its profile is in the tree');
    check(await page.evaluate(typedInTree, 'settings/description') === 'half typed',
      'what was typed in the tree stays while resources come');
    await pushInTree(page, 'sensors/E0180a1b2/eep', 'A50401');
    await waitFor(page, () => document.querySelector('#devices tr[data-id="E0180a1b2"] .profile .number').textContent === 'A5-04-01',
      'the profile set from the page shows');
    await waitFor(page, () => [...document.querySelectorAll('#learn-news li')].some((li) =>
      li.textContent === 'new sensor E0180a1b2, profile A5-04-01'), 'the new sensor is announced');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'learn');
  },

  // Learn mode opened outside the page (two pushes from dhub) runs the page's countdown too.
  async learnpush(browser) {
    const page = await openConsole(browser);
    await waitFor(page, () => document.getElementById('mode').textContent === 'EnOcean gateway', 'the mode shows');
    check(await page.$eval('#learn-countdown', (e) => e.hidden), 'no countdown before');
    dhub('push', 'settings/learn');
    dhub('push', 'settings/learn');
    await eventually(() => ctl('learn') === 'on\n', 'the transceiver is in learn mode');
    await waitFor(page, () => !document.getElementById('learn-countdown').hidden &&
      /learning: \d+ s/.test(document.getElementById('learn-countdown').textContent), 'the countdown runs');
    const left = await page.$eval('#learn-countdown', (e) => parseInt(e.textContent.replace(/\D+/g, ''), 10));
    check(left > 0 && left <= 65, 'it counts the gateway\'s window (' + left + ' s)');
    // Nothing is decoded while the gateway learns: the lines break there.
    check(await page.evaluate(() => window.quenmiraConsole.values('status/running').at(-1) === null &&
      window.quenmiraConsole.values('status/running').some((v) => v === 1)), 'the plots break while learning');
    await shot(page, 'learn-push');
  },

  // The device table, the sensor's page (readings with units, plot, rename, profile, enable) and its delete.
  async sensor(browser) {
    const page = await openConsole(browser);
    const row = '#devices tr.sensor-row[data-id="E0180a1b2"]';
    await waitFor(page, (row) => document.querySelector(row + ' .rssi') &&
      document.querySelector(row + ' .rssi').textContent === '-45 dBm', 'the device table shows the sensor with its signal', row);
    check(await page.$eval('#learn-countdown', (e) => e.hidden), 'learn mode ended with the start of the gateway');
    const cells = await page.$eval(row, (r) => [...r.cells].map((c) => c.textContent));
    check(cells[0] === 'E0180a1b2', 'without a description the name is the ID (' + cells[0] + ')');
    check(/^A5-04-01./.test(cells[1]), 'the profile with its title (' + cells[1] + ')');
    check(/^\d+ s ago$/.test(cells[2]), 'the last telegram (' + cells[2] + ')');
    check(cells[4] === 'yes', 'enabled');
    check(await page.$eval('#sensors-view', (e) => e.compareDocumentPosition(document.getElementById('plots-view')) & Node.DOCUMENT_POSITION_FOLLOWING),
      'the device table comes first');
    await shot(page, 'devices');
    const phone = await openConsole(browser, 390, 844);
    await waitFor(phone, (row) => document.querySelector(row), 'the phone shows the device table', row);
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 390, 'nothing is wider than the phone (' + wide + ' px)');
    await shot(phone, 'phone-devices');
    await phone.close();

    await page.click(row);
    const sp = '#sensor-page[data-sensor="E0180a1b2"]';
    await waitFor(page, (sp) => document.querySelector(sp + ' .reading[data-key="Temperature"]'), 'the sensor\'s page opens', sp);
    ctl('sensor-send', '0180a1b2', 'Humidity=45', 'Temperature=23.5');
    // The profile carries the temperature in steps of 40/255 °C.
    await waitFor(page, (sp) => {
      const t = document.querySelector(sp + ' .reading[data-key="Temperature"]').textContent;
      return /^[\d.]+ °C$/.test(t) && Math.abs(parseFloat(t) - 23.5) < 0.2;
    }, 'a new telegram shows at once, with its unit', sp);
    check(/^[\d.]+ %$/.test(await page.$eval(sp + ' .reading[data-key="Humidity"]', (e) => e.textContent)), 'the humidity in %');
    check(!/none yet/.test(await page.$eval(sp + ' .last', (e) => e.textContent)), 'the last telegram time shows');
    await waitFor(page, () => window.quenmiraConsole.points('sensors/E0180a1b2/data', 'Temperature') >= 1 &&
      window.quenmiraConsole.drawn('sensors/E0180a1b2/data', 'Temperature') &&
      Math.abs(window.quenmiraConsole.lastValue('sensors/E0180a1b2/data', 'Temperature') - 23.5) < 0.2 &&
      document.querySelector('#sensor-plots [data-series="sensors/E0180a1b2/data#Temperature"]'), 'its plot is on its page');

    // Rename.
    await page.type('#sensor-description', 'Meeting room');
    await page.click('#rename-form button[type=submit]');
    await waitFor(page, () => document.getElementById('sensor-name').textContent === 'Meeting room', 'the new name shows');
    // The screen as a technician sees it, for the README (docs/web-console.png): once the
    // rename's notice has gone.
    await waitFor(page, () => document.getElementById('notice').hidden, 'the notice goes by itself');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'console', false);

    // A profile outside the catalogue is refused on the page, and nothing is sent.
    await page.type('#sensor-profile', 'F6-99-99');
    await page.click('#profile-form button[type=submit]');
    await waitFor(page, () => /F6-99-99 is not in the gateway's profile catalogue/.test(
      document.getElementById('sensor-profile-error').textContent), 'an unknown profile is refused with its reason');
    check(await page.$eval(sp + ' .profile', (e) => e.textContent) === 'A50401', 'the profile is unchanged');
    await shot(page, 'profile-refused');
    // One of the catalogue: its title, its values with units.
    await page.$eval('#sensor-profile', (e) => { e.value = ''; });
    await page.type('#sensor-profile', 'A5-02-05');
    await page.click('#profile-form button[type=submit]');
    await waitFor(page, (sp) => document.querySelector(sp + ' .profile').textContent === 'A50205' &&
      document.querySelector(sp + ' .profile-title').textContent === 'Temperature sensor, 0 to 40 °C' &&
      document.getElementById('sensor-profile-error').textContent === '', 'the chosen profile shows with its title', sp);
    // The same byte read by A5-02-05: 147 on 255..0 to 0..40 °C.
    await sendUntil(page, '0180a1b2', (sp) => {
      const v = document.querySelector(sp + ' .value[data-field="Temperature"]');
      return v && /°C$/.test(v.textContent) && Math.abs(parseFloat(v.textContent) - 16.94) < 0.01;
    }, 'the values of the catalogue profile show with their unit', sp);

    // Enable, with what the gateway answered.
    await page.click('#sensor-enable');
    await waitFor(page, () => /^disabled/.test(document.getElementById('sensor-enable-state').textContent), 'disabling is confirmed');
    await page.click('#sensor-enable');
    await waitFor(page, () => /^enabled/.test(document.getElementById('sensor-enable-state').textContent), 'enabling is confirmed');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'sensor');

    // Read as A5-07-01 the telegram has no supply reading: Volts -1 shows as "—" and is not plotted.
    await page.$eval('#sensor-profile', (e) => { e.value = ''; });
    await page.type('#sensor-profile', 'A5-07-01');
    await page.click('#profile-form button[type=submit]');
    await waitFor(page, (sp) => document.querySelector(sp + ' .profile').textContent === 'A50701', 'the profile changes', sp);
    await sendUntil(page, '0180a1b2', (sp) => {
      const v = document.querySelector(sp + ' .reading[data-key="Volts"]');
      return v && v.textContent === '—';
    }, 'a missing supply reading shows as "—"', sp);
    check(await page.evaluate(() => window.quenmiraConsole.values('sensors/E0180a1b2/data', 'Volts').every((v) => v === null)),
      'and is not plotted');

    // Markup in a value stays text.
    await pushInTree(page, 'settings/description', '<img src=x onerror="window.injected=1">');
    await waitFor(page, () => document.querySelector('.res[data-path="settings/description"] .value').textContent ===
      '<img src=x onerror="window.injected=1">', 'markup in a value shows as text');
    check(!(await page.evaluate(() => window.injected)) && !(await page.$('.res img')), 'nothing of it runs');
    check(await page.$$eval('.res[data-path="settings/addon_type"] form.push select option', (o) => o.length) === 8,
      'the add-on board is a choice of its boards in the tree too');

    await page.click('#sensor-delete');
    await waitFor(page, () => !document.querySelector('#devices tr[data-id="E0180a1b2"]') &&
      document.getElementById('sensor-page').hidden &&
      !document.querySelector('.res[data-path="sensors/E0180a1b2/data"]'), 'the deleted sensor goes from the page');
  },

  // The device table sorts by each column, both ways; a plot's line breaks after a silence.
  async table(browser) {
    const page = await openConsole(browser);
    const names = () => [...document.querySelectorAll('#devices tr.sensor-row')].map((r) => r.cells[0].textContent);
    await waitFor(page, () => document.querySelectorAll('#devices tr.sensor-row').length === 3 &&
      [...document.querySelectorAll('#devices tr.sensor-row .name')].every((c) => !/^E/.test(c.textContent)),
    'the three sensors show by their descriptions');
    const order = async () => (await page.evaluate(names)).join(', ');
    check(await order() === 'attic, Boiler room, Kitchen', 'by name, whatever the case, at first (' + await order() + ')');
    const sortBy = async (key) => page.click('#devices th[data-sort="' + key + '"] button');
    await sortBy('name');
    check(await order() === 'Kitchen, Boiler room, attic', 'a second click turns the order (' + await order() + ')');
    check(await page.$eval('#devices th[data-sort="name"]', (e) => e.getAttribute('aria-sort')) === 'descending', 'and says so');
    await sortBy('profile');
    // A5-04-01 before D2-32-00 however the gateway writes them ("A50401", "d23200").
    check(await order() === 'Kitchen, attic, Boiler room', 'by profile, then by ID (' + await order() + ')');

    // One sensor heard, every 1.2 s: the strongest signal first, those never heard last.
    const series = ['sensors/E0280a1b2/data', 'Temperature'];
    const sent = [];
    for (let i = 0; i < 4; i++) {
      if (i > 0) await new Promise((r) => setTimeout(r, 1200));
      sent.push(Date.now());
      ctl('sensor-send', '0280a1b2', 'Temperature=' + (20 + i));
      await waitFor(page, (i, p, k) => window.quenmiraConsole.values(p, k).length === i + 1, 'telegram ' + (i + 1) + ' is plotted', i, ...series);
    }
    // Its period as the page sees it: the longest of the intervals, however slow the machine.
    const period = Math.max(...sent.slice(1).map((t, i) => t - sent[i]));
    await sortBy('rssi');
    check((await page.evaluate(names))[0] === 'attic', 'by signal, the one heard first (' + await order() + ')');
    await sortBy('last');
    check((await page.evaluate(names))[0] === 'attic', 'by last telegram, the newest first (' + await order() + ')');

    // Silent for more than four of its periods: the next value starts a new line.
    await new Promise((r) => setTimeout(r, 5 * period + 1000));
    ctl('sensor-send', '0280a1b2', 'Temperature=30');
    await waitFor(page, (p, k) => Math.abs(window.quenmiraConsole.lastValue(p, k) - 30) < 0.2, 'the value after the silence is plotted', ...series);
    const values = await page.evaluate((p, k) => window.quenmiraConsole.values(p, k), ...series);
    check(values.length === 6 && values[4] === null && values.slice(0, 4).every((v) => v !== null) && values[5] !== null,
      'the line breaks in the silence, and only there (' + JSON.stringify(values) + ')');
    await shot(page, 'devices-sorted');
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
    const form = '#converter-inputs form[data-input="uc_input1"]';
    await waitFor(page, (form) => document.querySelector(form + ' select[aria-label="input kind"]'), 'the converter form shows', form);
    const kinds = await page.$$eval(form + ' select[aria-label="input kind"] option', (o) => o.map((x) => x.textContent));
    check(kinds.length === 2 && /4–20 mA/.test(kinds[1]), 'the input kinds by name (' + kinds.join(', ') + ')');
    check(await page.$$eval(form + ' select[aria-label="gain"] option', (o) => o.length) === 4, 'the four gains');
    check(await page.$$eval('.res[data-path="settings/i2c_address"] form.push select option', (o) => o.length) === 4,
      'the converter address is a choice in the tree too');
    // A free number where the converter wants one is checked before it is sent.
    await pushInTree(page, 'uc_input1/period', 'five');
    await waitFor(page, () => /Not sent: a finite number/.test(
      document.querySelector('.res[data-path="uc_input1/period"] .error').textContent), 'a wrong type is refused in the page');
    await page.$eval(form + ' input[aria-label="period in seconds"]', (e) => { e.value = ''; });
    await page.type(form + ' input[aria-label="period in seconds"]', '1');
    await page.select(form + ' select[aria-label="gain"]', '0');
    if (!(await page.$eval(form + ' input[aria-label="enabled"]', (e) => e.checked))) await page.click(form + ' input[aria-label="enabled"]');
    await page.click(form + ' button[type=submit]');
    await waitFor(page, (form) => document.querySelector(form + ' .status').textContent === 'applied', 'the form is applied', form);
    await waitFor(page, () => document.querySelector('.res[data-path="uc_input1/period"] .value').textContent === '1' &&
      document.querySelector('.res[data-path="uc_input1/enable"] .value').textContent === 'true', 'the period and enable are set');
    await page.evaluate(() => document.getElementById('converter-view').scrollIntoView());
    await shot(page, 'converter-form');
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
    check(await phone.evaluate(() => !document.querySelector('#plots-view details').open &&
      !document.querySelector('#tree-view details').open), 'on the phone the plots and the tree start folded');
    check(await page.evaluate(() => window.quenmiraConsole.values('status/running').at(-1) === 1 &&
      window.quenmiraConsole.stepped('status/running')), 'a Boolean input is plotted as steps');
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
