// The phone page against a real program: an instance of our own on a display
// of our own, phone mode switched on through the UI API, and chromium playing
// a 390 x 844 phone with touch (Playwright's hasTouch, touches through CDP).
// What the host's X server receives is read back from the host itself:
// the pointer with xdotool, buttons and wheel notches with xev on the root
// window, keys from the probe's window.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, sleep, startInstance, startXvfb, stopAll, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const env = process.env;
const skip = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const SCREEN = { w: 1280, h: 800 };

const started = [];
let browser, display, keysLog, ui, phoneURL, xev;

function spawnKept(cmd, args, opts) {
  const p = spawn(cmd, args, opts);
  started.push(p);
  return p;
}

// Button and wheel events as the host's X server delivers them. Nothing on
// the display selects them on the root window, so xev may.
function startXev() {
  const rec = { events: [] };
  const p = spawnKept('stdbuf', ['-oL', 'xev', '-root', '-event', 'button'],
    { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  let buf = '';
  p.stdout.on('data', (d) => {
    buf += d;
    const re = /(ButtonPress|ButtonRelease) event[^]*?root:\((-?\d+),(-?\d+)\)[^]*?button (\d+)/g;
    let m, used = 0;
    while ((m = re.exec(buf))) {
      rec.events.push({ type: m[1] === 'ButtonPress' ? 'down' : 'up', x: +m[2], y: +m[3], button: +m[4] });
      used = re.lastIndex;
    }
    buf = buf.slice(used);
  });
  rec.since = (n) => rec.events.slice(n);
  return rec;
}

function pointer() {
  const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env: { ...env, DISPLAY: display } }).toString();
  const get = (k) => Number((out.match(new RegExp('^' + k + '=(\\d+)', 'm')) || [])[1]);
  return { x: get('X'), y: get('Y') };
}

async function api(p, body) {
  const r = await fetch(ui.origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': ui.token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const phoneState = async () => (await api('/api/state')).phone || {};

// On an upright phone the less used buttons are in the bar's menu.
async function menuTap(page, sel) {
  if (!(await page.isVisible(sel))) await page.tap('#moreBtn');
  await page.tap(sel);
}

// A login from another loopback address, as another phone on the Wi-Fi would make it.
function loginFrom(localAddress, pin) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ pin, pass: '' });
    const req = http.request(phoneURL + 'papi/login', { method: 'POST', localAddress,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let got = '';
      res.on('data', (d) => { got += d; });
      res.on('end', () => resolve(JSON.parse(got)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  display = await startXvfb(started, `${SCREEN.w}x${SCREEN.h}`);
  keysLog = path.join(env.E2E_WORK, 'phone-keys.log');
  fs.writeFileSync(keysLog, '');
  const probe = spawnKept(env.E2E_PROBE, ['--keys', keysLog], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve) => probe.stdout.once('data', resolve));
  xev = startXev();

  const phonePort = await freePort();
  const pc = await startInstance(started, 'phone', await freePort(), display, { YARVO_PHONE_PORT: String(phonePort) });
  ui = { link: pc.url, ...parts(pc.url) };
  assert.deepEqual(await api('/api/phone', { on: true }), { ok: true });
  phoneURL = 'http://127.0.0.1:' + phonePort + '/';
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopAll(started);
});

// A test that failed half way must not leave its phone connected to the next one.
const open = new Set();
afterEach(async () => {
  for (const c of open) await c.close();
  open.clear();
  if (ui) await until(async () => !(await phoneState()).sess, 'the phone session to end');
});

// The relay's shape without the relay: the phone port's pages under
// "/r/p/ROOM/", the prefix taken off on the way in, for plain requests and
// the socket alike.
async function prefixProxy(prefix) {
  const target = new URL(phoneURL);
  const strip = (u) => (u.startsWith(prefix) ? u.slice(prefix.length - 1) : '/not-under-the-prefix');
  const server = http.createServer((req, res) => {
    const up = http.request({ host: target.hostname, port: target.port, method: req.method, path: strip(req.url),
                              headers: req.headers }, (r) => { res.writeHead(r.statusCode, r.headers); r.pipe(res); });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  server.on('upgrade', (req, sock, head) => {
    const up = net.connect(Number(target.port), target.hostname, () => {
      const lines = [`${req.method} ${strip(req.url)} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(req.rawHeaders[i] + ': ' + req.rawHeaders[i + 1]);
      up.write(lines.join('\r\n') + '\r\n\r\n');
      up.write(head);
      up.pipe(sock);
      sock.pipe(up);
    });
    up.on('error', () => sock.destroy());
    sock.on('error', () => up.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: 'http://127.0.0.1:' + server.address().port + prefix,
           close: () => { server.closeAllConnections(); server.close(); } };
}

// A phone: its own browser context, every message the page sends recorded.
async function newPhone({ help = false, timing = null } = {}) {
  const context = await browser.newContext(PHONE);
  open.add(context);
  context.on('close', () => open.delete(context));
  await context.addInitScript(([help, timing]) => {
    if (timing) window.yarvoPhoneTiming = timing;
    window.sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (m) {
      window.sent.push(typeof m === 'string' && m !== 'ack' ? JSON.parse(m) : m);
      return send.call(this, m);
    };
    if (!help) localStorage.setItem('seenhelp', '1');
  }, [help, timing]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.cdp = await context.newCDPSession(page);
  return page;
}

const inputs = (page) => page.evaluate(() => window.sent.filter((m) => m !== 'ack'));
const toastText = (page) => page.evaluate(() => { const t = document.getElementById('toast'); return t.hidden ? '' : t.textContent; });

// Ends a phone and waits until the PC has let go of it, so the next test's
// phone is not the second one.
async function done(page) {
  assert.deepEqual(page.errors, []);
  await page.context().close();
  await until(async () => !(await phoneState()).sess, 'the phone session to end');
}

// A phone that opened a link with the PIN.
async function linked(opts) {
  const page = await newPhone(opts);
  await page.goto(phoneURL + '#p=' + (await phoneState()).pin);
  return page;
}

// ... and has drawn its first picture.
async function connected(opts) {
  const page = await linked(opts);
  await until(() => page.evaluate(() => window.sent.includes('ack')), 'the first update drawn');
  return page;
}

async function touch(page, type, points) {
  await page.cdp.send('Input.dispatchTouchEvent',
    { type, touchPoints: points.map((p, i) => ({ x: p[0], y: p[1], id: i })) });
}

// Moves the fingers from `from` to `to` in `steps` even steps, a frame apart.
async function slide(page, from, to, steps) {
  for (let i = 1; i <= steps; i++) {
    await touch(page, 'touchMove', from.map((f, k) => [f[0] + (to[k][0] - f[0]) * i / steps, f[1] + (to[k][1] - f[1]) * i / steps]));
    await sleep(16);
  }
}

// Where a point of the page lands on the PC, from the picture's place on the page.
async function pcPoint(page, x, y) {
  const r = await page.locator('#screen').boundingBox();
  return { x: Math.floor((x - r.x) * SCREEN.w / r.width), y: Math.floor((y - r.y) * SCREEN.h / r.height), scale: r.width / SCREEN.w };
}

const near = (p, q, tol = 3) => Math.abs(p.x - q.x) <= tol && Math.abs(p.y - q.y) <= tol;

test('login: typed PIN, wrong PIN, password toggle, "#p=" link, a short fragment', { skip }, async () => {
  const page = await newPhone({ help: true });
  await page.goto(phoneURL);
  assert.equal(await page.title(), 'Yarvo - control this PC');
  assert.ok(await page.evaluate(() => document.activeElement.id === 'pin'));
  await page.screenshot({ path: path.join(outDir, 'phone-login.png') });

  // A wrong PIN: the server's words, both fields emptied.
  const pin = (await phoneState()).pin;
  const wrong = pin === '999999' ? '888888' : '999999';
  await page.type('#pin', wrong);
  await until(async () => (await page.textContent('#err')) === 'Wrong PIN.', 'the wrong PIN text');
  assert.equal(await page.inputValue('#pin'), '');

  // The password link swaps the fields and is sent as "pass".
  await page.tap('#toggle');
  assert.equal(await page.textContent('#toggle'), 'Use the 6-digit PIN instead');
  assert.ok(await page.isVisible('#pass') && !(await page.isVisible('#pin')));
  await page.type('#pass', 'not the password');
  await page.tap('#connect');
  await until(async () => (await page.textContent('#err')) === 'Wrong password.', 'the wrong password text');
  await page.tap('#toggle');
  assert.equal(await page.textContent('#err'), '');

  // A letter among the digits is dropped and the sixth digit logs in.
  await page.type('#pin', pin.slice(0, 2) + 'a' + pin.slice(2));
  await page.locator('#viewer').waitFor({ state: 'visible' });
  await page.locator('#help').waitFor({ state: 'visible' });
  await until(async () => (await toastText(page)).startsWith('Connected to '), 'the hello toast');
  await page.screenshot({ path: path.join(outDir, 'phone-help.png') });
  await page.tap('#gotIt');
  await menuTap(page, '#leaveBtn');
  assert.equal(await toastText(page), 'You left the session');
  await page.locator('#login').waitFor({ state: 'visible' });
  await done(page);

  // A link with the PIN logs in untouched and leaves the bare path.
  const linked = await connected();
  assert.equal(new URL(linked.url()).hash, '');
  assert.ok(!(await linked.isVisible('#help')), 'the help shows only the first time');
  await done(linked);

  // Under the relay's prefix every request of the page stays under it.
  const proxy = await prefixProxy('/r/p/ROOM/');
  try {
    const relayed = await newPhone();
    await relayed.goto(proxy.url + '#p=' + (await phoneState()).pin);
    await until(() => relayed.evaluate(() => window.sent.includes('ack')), 'a picture through the prefix');
    assert.equal(relayed.url(), proxy.url);
    await done(relayed);
  } finally {
    proxy.close();
  }

  const short = await newPhone();
  await short.goto(phoneURL + '#p=' + pin.slice(0, 5));
  // The page has looked at the fragment once it puts the cursor in the PIN field.
  await until(() => short.evaluate(() => document.activeElement.id === 'pin'), 'the PIN field waiting');
  assert.ok(await short.isVisible('#login'));
  await done(short);
});

test('one finger: a tap clicks under the finger, a slide moves by its speed, a long press holds the button', { skip }, async () => {
  // A long hold time leaves room between a tap that is too long and a long press.
  const page = await connected({ timing: { holdMs: 1500 } });
  await until(async () => /^\d+ fps \u00b7 \d+\.\d Mbps$/.test(await page.textContent('#status')), 'the status line');
  await page.screenshot({ path: path.join(outDir, 'phone-trackpad.png') });

  // Touch mode: the pointer jumps under the finger and a tap clicks there.
  await page.tap('#modeBtn');
  assert.equal(await page.textContent('#modeBtn'), 'Touch');
  assert.equal(await toastText(page), 'Touch: the pointer jumps to your finger');
  const want = await pcPoint(page, 100, 360);
  let n = xev.events.length;
  await touch(page, 'touchStart', [[100, 360]]);
  await touch(page, 'touchEnd', []);
  await until(() => xev.since(n).length >= 2, 'the click on the PC');
  const [down, up] = xev.since(n);
  assert.deepEqual([down.type, down.button, up.type, up.button], ['down', 1, 'up', 1]);
  assert.ok(near(down, want), `clicked at ${down.x},${down.y}, wanted ${want.x},${want.y}`);
  assert.ok(near(pointer(), want));
  await page.screenshot({ path: path.join(outDir, 'phone-touch.png') });

  // Trackpad: 20 steps of 3 px each move the pointer by 3 x (0.9 + 3/14) / z.
  await page.tap('#modeBtn');
  const from = pointer();
  const scale = (await pcPoint(page, 0, 0)).scale;
  n = xev.events.length;
  await touch(page, 'touchStart', [[200, 400]]);
  await slide(page, [[200, 400]], [[260, 400]], 20);
  await touch(page, 'touchEnd', []);
  const dx = 60 * (0.9 + 3 / 14) / scale;
  await until(() => near(pointer(), { x: from.x + dx, y: from.y }), `the pointer moved by ${dx}`);
  // Nor is a touch that stays too long for a tap but not long enough to hold.
  await touch(page, 'touchStart', [[200, 400]]);
  await sleep(600);
  await touch(page, 'touchEnd', []);
  await sleep(200);
  assert.deepEqual(xev.since(n), [], 'a slide and a slow tap are no click');

  // A long press holds the left button; sliding drags; lifting lets go.
  const start = pointer();
  await touch(page, 'touchStart', [[200, 400]]);
  await until(() => xev.since(n).some((e) => e.type === 'down' && e.button === 1), 'the button held', 5000);
  assert.ok(await page.evaluate(() => document.getElementById('marker').classList.contains('held')));
  await slide(page, [[200, 400]], [[200, 440]], 10);
  await sleep(100);
  assert.ok(!xev.since(n).some((e) => e.type === 'up'), 'still held while sliding');
  await touch(page, 'touchEnd', []);
  await until(() => xev.since(n).some((e) => e.type === 'up' && e.button === 1), 'the button let go');
  const release = xev.since(n).find((e) => e.type === 'up');
  assert.ok(release.y > start.y + 20, 'the drag carried the pointer down');
  await done(page);
});

test('two fingers: a tap right-clicks, 40 px down send two notches and keep the rest, a pinch zooms within limits', { skip }, async () => {
  const page = await connected();
  let n = xev.events.length;
  await touch(page, 'touchStart', [[150, 400], [230, 400]]);
  await touch(page, 'touchEnd', []);
  await until(() => xev.since(n).length >= 2, 'the right click');
  assert.deepEqual(xev.since(n).map((e) => e.type + e.button), ['down3', 'up3']);

  // Two fingers 80 px apart slide down 40 px: two notches; 8 px more make the third.
  n = xev.events.length;
  await touch(page, 'touchStart', [[150, 300], [230, 300]]);
  await slide(page, [[150, 300], [230, 300]], [[150, 340], [230, 340]], 10);
  // What the page sent is complete once slide() returns; the PC's X server
  // reports the notches when they get there.
  assert.deepEqual((await inputs(page)).filter((m) => m.t === 'wh').map((m) => m.d), [120, 120]);
  const notches = () => xev.since(n).filter((e) => e.type === 'down');
  await until(() => notches().length >= 2, 'two notches on the PC');
  assert.equal(notches().length, 2);
  await slide(page, [[150, 340], [230, 340]], [[150, 348], [230, 348]], 2);
  await until(() => notches().length === 3, 'the third notch from the kept 8 px');
  await touch(page, 'touchEnd', []);
  assert.equal(new Set(notches().map((e) => e.button)).size, 1, 'every notch turns the same way');
  assert.ok(!notches().some((e) => e.button === 3), 'a scroll is no right click');

  // Pinching out stops at 4 screen pixels per PC pixel, in at 0.6 of the fit.
  const fit = (await pcPoint(page, 0, 0)).scale;
  await touch(page, 'touchStart', [[20, 400], [370, 400]]);
  await slide(page, [[20, 400], [370, 400]], [[170, 400], [220, 400]], 15);
  await touch(page, 'touchEnd', []);
  assert.ok(Math.abs((await pcPoint(page, 0, 0)).scale - fit * 0.6) < 1e-6);
  for (let i = 0; i < 4; i++) {
    await touch(page, 'touchStart', [[170, 400], [220, 400]]);
    await slide(page, [[170, 400], [220, 400]], [[20, 400], [370, 400]], 15);
    await touch(page, 'touchEnd', []);
  }
  assert.ok(Math.abs((await pcPoint(page, 0, 0)).scale - 4) < 1e-6);
  await menuTap(page, '#zoomBtn');
  assert.ok(Math.abs((await pcPoint(page, 0, 0)).scale - fit) < 1e-6, '"Fit" fits again');
  await done(page);
});

test('keyboard: "Hi!" reaches a window on the PC, sticky Ctrl then "c" is Ctrl+C', { skip }, async () => {
  const page = await connected();
  fs.writeFileSync(keysLog, '');
  await page.tap('#kbBtn');
  assert.ok(await page.evaluate(() => document.activeElement.id === 'kb'));
  assert.ok(await page.evaluate(() => document.getElementById('kbBtn').classList.contains('active')));
  await page.keyboard.type('Hi!');
  // The probe logs each key, then "with MODS key" for the modifiers the window saw held.
  const lines = () => fs.readFileSync(keysLog, 'utf8').split('\n').filter(Boolean);
  const keys = () => lines().filter((l) => !l.startsWith('with '));
  const held = () => lines().filter((l) => l.startsWith('with '));
  await until(() => keys().length >= 5, 'the keys on the PC');
  assert.deepEqual(keys(), ['Shift_L', 'h', 'i', 'Shift_L', '1']);
  if (held().length) assert.deepEqual(held(), ['with shift h', 'with shift 1']);
  const kd = (c) => ({ t: 'kd', code: c }), ku = (c) => ({ t: 'ku', code: c });
  assert.deepEqual(await inputs(page), [kd('ShiftLeft'), kd('KeyH'), ku('KeyH'), ku('ShiftLeft'), kd('KeyI'), ku('KeyI'),
    kd('ShiftLeft'), kd('Digit1'), ku('Digit1'), ku('ShiftLeft')]);

  // The Keys panel's Ctrl wraps the next key only; the phone's keyboard stays up.
  await page.tap('#keysBtn');
  // The PC is a Linux one: the key beside Ctrl is its Super key.
  assert.equal(await page.textContent('#keys [data-mod="MetaLeft"]'), 'Super');
  await page.tap('#keys [data-mod="ControlLeft"]');
  assert.ok(await page.evaluate(() => document.activeElement.id === 'kb'), 'the keyboard field kept the focus');
  assert.ok(await page.evaluate(() => document.querySelector('[data-mod="ControlLeft"]').classList.contains('on')));
  await page.screenshot({ path: path.join(outDir, 'phone-keys.png') });
  fs.writeFileSync(keysLog, '');
  await page.evaluate(() => { window.sent.length = 0; });
  await page.keyboard.type('c');
  await page.keyboard.press('Enter');
  await until(() => keys().length >= 3, 'Ctrl+C and Enter on the PC');
  assert.deepEqual(keys(), ['Control_L', 'c', 'Return']);
  if (held().length) assert.deepEqual(held(), ['with ctrl c']);
  assert.deepEqual(await inputs(page), [kd('ControlLeft'), kd('KeyC'), ku('KeyC'), ku('ControlLeft'), kd('Enter'), ku('Enter')]);
  assert.ok(!(await page.evaluate(() => document.querySelector('[data-mod="ControlLeft"]').classList.contains('on'))));
  await done(page);
});

test('one phone at a time, the home page shows it, and the end of the session shows on the page', { skip }, async () => {
  const first = await connected();
  const late = await linked();
  await until(async () => (await toastText(late)).includes('another phone is connected'), 'the second phone told why');
  assert.ok(!(await late.evaluate(() => window.sent.includes('ack'))), 'the second phone got no picture');
  assert.deepEqual(late.errors, []);
  await late.context().close();

  const homeContext = await browser.newContext({ viewport: { width: 1180, height: 860 } });
  open.add(homeContext);
  const home = await homeContext.newPage();
  await home.goto(ui.link);
  await home.click('[data-page="phone"]');
  await home.locator('#phoneSess').waitFor({ state: 'visible' });
  const st = await phoneState();
  assert.equal(await home.textContent('#phonePin'), st.pin);
  assert.equal(await home.locator('#phoneQrs img').count(), (st.urls || []).length + (st.net && st.net.qr ? 1 : 0));
  assert.ok(!(await home.isVisible('#phonePinNote')));

  // Wrong PINs from many addresses draw a new PIN, and the home page says
  // why; the phone that is connected is not thrown out by strangers.
  const tries = [];
  for (let a = 2; a <= 5; a++) {
    for (let i = 0; i < 5; i++) tries.push(loginFrom('127.0.0.' + a, st.pin === '999999' ? '888888' : '999999'));
  }
  await Promise.all(tries);
  await until(async () => (await phoneState()).pin !== st.pin, 'a new PIN');
  await until(async () => (await home.textContent('#phonePin')) !== st.pin, 'the new PIN on the home page');
  assert.ok(await home.isVisible('#phonePinNote'));
  assert.match(await home.textContent('#phonePinNote'), /wrong PINs/);
  // They also pause PIN logins from new phones, and the home page says until when.
  await home.locator('#phonePinPause').waitFor({ state: 'visible' });
  assert.match(await home.textContent('#phonePinPause'),
    /^PIN logins from new phones are paused until \d\d?:\d\d.* because of many wrong PINs\./);
  assert.deepEqual(await loginFrom('127.0.0.9', (await phoneState()).pin), { error:
    'PIN logins are paused for a while because of many wrong PINs. Use the phone password, or a phone that has logged in before.' });
  assert.ok((await phoneState()).sess, 'the connected phone stays');
  await home.screenshot({ path: path.join(outDir, 'phone-home.png') });

  await home.click('#phoneEnd');
  await until(async () => (await toastText(first)) === 'Disconnected', '"Disconnected" on the phone');
  assert.ok(await first.evaluate(() => document.getElementById('marker').hidden));
  await home.locator('#phoneSess').waitFor({ state: 'hidden' });
  // "New PIN" ends the pause, so the tests after this one log in as new phones.
  await home.click('#phonePinBtn');
  await home.locator('#phonePinPause').waitFor({ state: 'hidden' });
  assert.ok(!(await phoneState()).pin_pause);
  await home.context().close();
  await done(first);
});

test('two displays: "Screen" asks for the other one, follows the PC, and the pointer lands on it', { skip }, async () => {
  const xrandr = (...a) => execFileSync('xrandr', a, { env: { ...env, DISPLAY: display }, stdio: 'ignore' });
  xrandr('--setmonitor', 'left', '640/169x800/211+0+0', 'screen');
  xrandr('--setmonitor', 'right', '640/169x800/211+640+0', 'none');
  try {
    const page = await connected();
    assert.equal(await page.textContent('#dispBtn'), 'Screen 1/2');
    await menuTap(page, '#dispBtn');
    await until(async () => (await page.textContent('#dispBtn')) === 'Screen 2/2', 'the second display shown');
    assert.deepEqual((await inputs(page)).filter((m) => m.t === 'disp'), [{ t: 'disp', d: 1 }]);
    assert.equal(await page.evaluate(() => document.getElementById('screen').width), 640);

    // A tap in the middle of the picture is the middle of the right display.
    await page.tap('#modeBtn');
    const r = await page.locator('#screen').boundingBox();
    await touch(page, 'touchStart', [[r.x + r.width / 2, r.y + r.height / 2]]);
    await touch(page, 'touchEnd', []);
    await until(() => near(pointer(), { x: 960, y: 400 }), 'the pointer in the middle of the right display');

    await menuTap(page, '#dispBtn');
    await until(async () => (await page.textContent('#dispBtn')) === 'Screen 1/2', 'back to the first display');
    await done(page);
  } finally {
    xrandr('--delmonitor', 'left');
    xrandr('--delmonitor', 'right');
  }
});

test('control switched off on the PC: the phone is told, sees the screen, and its taps do nothing', { skip }, async () => {
  assert.deepEqual(await api('/api/control', { on: false }), { ok: true });
  try {
    const page = await connected();
    assert.equal(await toastText(page), 'Connected - control is OFF on the PC (view only)');
    const n = xev.events.length;
    await touch(page, 'touchStart', [[200, 400]]);
    await touch(page, 'touchEnd', []);
    await sleep(500);
    assert.deepEqual(xev.since(n), []);
    await done(page);
  } finally {
    await api('/api/control', { on: true });
  }
});
