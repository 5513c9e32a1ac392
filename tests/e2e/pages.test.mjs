// The embedded home and viewer pages in Debian's chromium, against the real
// program: instances in the direct test mode that these tests start on
// displays of their own (the shared pair of run.sh belongs to the flow
// tests), with sessions between them made through the pages or the API.
// Screenshots go to out/.
//
// The few states a real program cannot be brought into here are in
// standin.test.mjs, which says which and why; one answer is replaced here:
// the program's refusal to save a phone password (it has none to give).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, launchBrowser, parts, startInstance, startXvfb, stopAll, until } from './lib.mjs';
import { desktopHTML } from './desktop.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };
const env = process.env;
const skip = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;

const started = [];
let browser, me, peer;
const displays = {};

// me: the PC whose pages are looked at; peer: the PC it connects to.
before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  browser = await launchBrowser();
  displays.me = await startXvfb(started);
  displays.peer = await startXvfb(started);
  me = await startInstance(started, 'pages-me', await freePort(), displays.me,
    { YARVO_PHONE_PORT: String(await freePort()) }, { name: 'STUDIO-PC' });
  peer = await startInstance(started, 'pages-peer', await freePort(), displays.peer, {}, { name: 'OFFICE-PC' });
});

after(async () => {
  if (browser) await browser.close();
  await stopAll(started, 5000);
});

// A test that failed half way must not leave its session to the next one.
afterEach(async () => {
  if (skip) return;
  for (const x of [me, peer]) x.proc.kill('SIGCONT');
  await noSessions(me, peer);
});

async function api(inst, p, body) {
  const { origin, token } = parts(inst.url);
  const r = await fetch(origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const state = (inst) => api(inst, '/api/state');

async function noSessions(...all) {
  for (const x of all) {
    await api(x, '/api/viewend', {});
    await api(x, '/api/hostend', {});
    await api(x, '/api/accept', { ok: false });
  }
  await until(async () => {
    for (const x of all) {
      const s = await state(x);
      if (s.view || s.host || s.pending) return false;
    }
    return true;
  }, 'no sessions left');
}

// viewer sees host, with host's password; resolves once both sides hold it.
async function session(viewer, host) {
  const r = await api(viewer, '/api/connect', { id: host.addr, pass: (await state(host)).pass });
  assert.deepEqual(r, { ok: true });
  await until(async () => (await state(host)).host, 'the session on the host');
}

// A page in a fresh context (own storage). Every request that leaves the
// program is noted (the pages stay local), and so is every API call other
// than the state polls, with its body.
async function openPage(inst, where = '/', opts = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, permissions: opts.permissions || [] });
  if (opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  const { origin, token } = parts(inst.url);
  const host = new URL(origin).host;
  page.origin = origin;
  page.foreign = [];
  page.calls = [];
  page.errors = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origin) && !u.startsWith('data:') && !u.startsWith('blob:') && !u.startsWith('ws://' + host)) page.foreign.push(u);
    const url = new URL(u);
    if (!url.pathname.startsWith('/api/') || url.pathname === '/api/state') return;
    let body = null;
    if (url.pathname !== '/api/sendfile') { try { body = JSON.parse(r.postData() || 'null'); } catch { body = null; } }
    page.calls.push({ path: url.pathname, body, query: Object.fromEntries(url.searchParams) });
  });
  page.callsTo = (p) => page.calls.filter((c) => c.path === p);
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(where === '/' ? inst.url : origin + where + '#' + token);
  return page;
}

// Waits for n fresh answers to the home page's state polls: what the page
// shows afterwards is what it keeps showing, not what it had not cleared yet.
async function freshPolls(page, n = 2) {
  for (let i = 0; i < n; i++) {
    await page.evaluate(() => { if (window.lastState) window.lastState.seenByTest = true; });
    await until(() => page.evaluate(() => window.lastState && !window.lastState.seenByTest), 'a fresh state poll');
  }
}

const homeReady = (page) => page.waitForSelector('body:not(.booting)');

// An upload from a viewer that sends part of the file and then waits, so
// that it is still running whenever the test looks.
function stalledUpload(inst, side, name, size, sent) {
  const { origin, token } = parts(inst.url);
  const u = new URL(origin);
  const req = http.request({ host: u.hostname, port: u.port, method: 'POST',
    path: `/api/sendfile?side=${side}&name=${encodeURIComponent(name)}&size=${size}`,
    headers: { 'X-Token': token, 'Content-Length': size } });
  req.on('error', () => {});
  req.write(Buffer.alloc(sent, 7));
  return req;
}

function upload(inst, side, name, bytes) {
  const { origin, token } = parts(inst.url);
  return fetch(`${origin}/api/sendfile?side=${side}&name=${encodeURIComponent(name)}&size=${bytes.length}`,
    { method: 'POST', headers: { 'X-Token': token }, body: bytes }).then((r) => r.json());
}

const received = (inst, name) => path.join(inst.home, 'Downloads', 'Yarvo', name);

// The program stops answering without going away, and comes back.
const pause = (inst) => inst.proc.kill('SIGSTOP');
const resume = (inst) => inst.proc.kill('SIGCONT');


// Shows the plausible desktop on a display, in a chromium window of its own
// moved so that its page covers the screen and its tabs and address bar sit
// above it (there is no window manager to make it full-screen); resolves
// with its closer.
async function showDesktop(display, w, h) {
  const b = await chromium.launch({
    executablePath: env.CHROMIUM || '/usr/bin/chromium', headless: false, env: { ...env, DISPLAY: display },
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', `--window-size=${w},${h}`, '--window-position=0,0'],
  });
  const page = await b.newPage({ viewport: null });
  await page.setContent(desktopHTML(w, h));
  const top = await page.evaluate(() => window.outerHeight - window.innerHeight);
  const cdp = await page.context().newCDPSession(page);
  const { windowId } = await cdp.send('Browser.getWindowForTarget');
  await cdp.send('Browser.setWindowBounds', { windowId, bounds: { left: 0, top: -top, width: w, height: h + top } });
  await until(() => page.evaluate(([w, h]) => window.innerWidth === w && window.innerHeight === h, [w, h]), 'the desktop covering the screen');
  return () => b.close();
}

test('formatters and transfer rows', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  const got = await page.evaluate(() => {
    const sizes = [0, 1023, 1024, 1536, 1048576, 1572864, 1073741824].map(fmtSize);
    const ids = ['123456789', '12345678', '1234567890', '127.0.0.1:7400'].map(fmtID);
    const box = document.createElement('div');
    const bar = (f) => { renderFiles(box, [f]); return box.querySelector('.xfer-bar').style.width; };
    const bars = [
      bar({ name: 'a', size: 0, done: 0, dir: 'in', state: 'received' }),
      bar({ name: 'a', size: 0, done: 0, dir: 'out', state: 'sending' }),
      bar({ name: 'a', size: 200, done: 50, dir: 'out', state: 'sending' }),
      bar({ name: 'a', size: 100, done: 250, dir: 'in', state: 'receiving' }),
    ];
    renderFiles(box, Array.from({ length: 9 }, (_, i) => ({ name: '<b>' + i, size: 10, done: 5, dir: 'in', state: 'receiving' })));
    const rows = box.querySelectorAll('.xfer').length;
    const row = box.querySelector('.xfer').textContent;
    renderFiles(box, undefined);
    return { sizes, ids, bars, rows, row, cleared: box.innerHTML, escaped: esc('<a href="x">&</a>') };
  });
  assert.deepEqual(got.sizes, ['0 B', '1023 B', '1 KB', '2 KB', '1.0 MB', '1.5 MB', '1.00 GB']);
  assert.deepEqual(got.ids, ['123 456 789', '12345678', '1234567890', '127.0.0.1:7400']);
  assert.deepEqual(got.bars, ['100%', '0%', '25%', '100%']);
  assert.equal(got.rows, 6);
  assert.equal(got.row, '↓<b>05 B / 10 B · receiving');
  assert.equal(got.cleared, '');
  assert.equal(got.escaped, '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
  await page.context().close();
});

test('screenshots of the home and viewer pages', { skip }, async () => {
  // Somebody looking at this PC, one file from them in, one on its way.
  await session(peer, me);
  assert.equal((await upload(peer, 'view', 'invoice-2024-03.pdf', crypto.randomBytes(183211))).ok, true);
  const up = stalledUpload(peer, 'view', 'holiday-photos.zip', 48234496, 4 << 20);
  try {
    const page = await openPage(me);
    await page.evaluate(() => localStorage.setItem('recent', JSON.stringify(['915273648', '127.0.0.1:7400', '300128457'])));
    await page.reload();
    await homeReady(page);
    await until(async () => {
      const t = await page.textContent('#hostFiles');
      return t.includes('invoice-2024-03.pdf') && t.includes('holiday-photos.zip');
    }, 'both transfers on the home page');
    await page.screenshot({ path: path.join(outDir, 'home.png') });
    for (const p of ['phone', 'files', 'options', 'account', 'about']) {
      await page.click(`.side-btn[data-page="${p}"]`);
      await page.screenshot({ path: path.join(outDir, `home-${p}.png`) });
    }
    await page.click('.side-btn[data-page="remote"]');
    await page.click('.menu-top[data-menu="mConn"]');
    await page.screenshot({ path: path.join(outDir, 'home-menu.png') });
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    up.destroy();
  }
  await noSessions(me, peer);

  // Phone mode on, as the program shows it without a relay.
  assert.deepEqual(await api(me, '/api/phone', { on: true }), { ok: true });
  try {
    const page = await openPage(me);
    await homeReady(page);
    await page.click('.side-btn[data-page="phone"]');
    await until(async () => (await state(me)).phone?.on, 'phone mode on');
    await freshPolls(page);
    await page.screenshot({ path: path.join(outDir, 'home-phone-on.png') });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    assert.deepEqual(await api(me, '/api/phone', { on: false }), { ok: true });
  }

  // The viewer: the other PC shows a desktop; a file on its way there, then one from it.
  const closeDesktop = await showDesktop(displays.peer, 1280, 800);
  try {
    const page = await openPage(me);
    await homeReady(page);
    await session(me, peer);
    await page.waitForURL('**/view.html');
    const up2 = stalledUpload(me, 'view', 'budget-2024.xlsx', 5242880, 3407872);
    try {
      await until(async () => (await page.textContent('#files')).includes('budget-2024.xlsx'), 'the transfer on the viewer page');
      // The picture is up once the page has drawn and acknowledged an update and the status line counts it.
      await until(async () => /fps/.test(await page.textContent('#status')), 'the status line');
      let px;
      await until(async () => {
        px = await page.evaluate(() => Array.from(document.getElementById('screen').getContext('2d').getImageData(400, 300, 1, 1).data));
        return px[0] > 200 && px[1] > 200 && px[2] > 200;
      }, 'the notes window of the desktop on the canvas').catch(async (e) => {
        await page.screenshot({ path: path.join(outDir, 'view.png') });
        throw new Error(e.message + ', found ' + px);
      });
      await page.screenshot({ path: path.join(outDir, 'view.png') });
    } finally {
      up2.destroy();
    }
    assert.equal((await upload(peer, 'host', 'report.pdf', Buffer.from('%PDF-1.4 report'))).ok, true);
    // The toast names the folder where this PC put the file, not a Windows path.
    const folder = path.join(me.home, 'Downloads', 'Yarvo');
    await page.waitForFunction((f) => document.body.innerText.includes(f), folder);
    await page.screenshot({ path: path.join(outDir, 'view-toast.png') });
    assert.equal(fs.readFileSync(received(me, 'report.pdf'), 'utf8'), '%PDF-1.4 report');
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await closeDesktop();
  }
});

test('token from the link is kept and removed from the address', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  assert.equal(page.url(), page.origin + '/');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tok')), parts(me.url).token);
  await page.reload();
  await homeReady(page);
  assert.equal(await page.textContent('#myId'), me.addr);
  await page.context().close();
});

test('without a token the page stays hidden', { skip }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const refused = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/state') refused.push(r.status()); });
  await page.goto(parts(me.url).origin + '/');
  await until(() => refused.length >= 2, 'two polls answered');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.deepEqual(refused.slice(0, 2), [403, 403]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('booting')), true);
  await context.close();
});

// A second PC to connect to, for the tests that need more than one.
let peer2;
async function secondPeer() {
  if (!peer2) peer2 = await startInstance(started, 'pages-peer2', await freePort(), displays.peer, {}, { name: 'LAPTOP-ANNA' });
  return peer2;
}

test('successful connections fill the recent list', { skip }, async () => {
  const other = await secondPeer();
  const page = await openPage(me);
  const P = peer.addr.split(':')[1], Q = other.addr.split(':')[1];
  const spaced = (port) => ' ' + port.slice(0, 2) + ' ' + port.slice(2) + ' ';
  const connect = async (typed, to) => {
    await noSessions(me, peer, other);
    await page.goto(page.origin + '/');
    await homeReady(page);
    await page.fill('#peerId', typed);
    await page.fill('#peerPass', (await state(to)).pass);
    await page.press('#peerId', 'Enter');
    await page.waitForURL('**/view.html');
    return page.evaluate(() => JSON.parse(localStorage.getItem('recent')));
  };
  // A bare port is this mode's ID: typed with spaces or dashes it is the same one.
  assert.deepEqual(await connect(spaced(P), peer), [P]);
  assert.deepEqual(page.callsTo('/api/connect').at(-1).body, { id: spaced(P).trim(), pass: (await state(peer)).pass });
  assert.deepEqual(await connect('127.0.0.1:' + P, peer), ['127.0.0.1:' + P, P]);
  for (const [typed, to] of [['localhost:' + P, peer], [Q, other], ['127.0.0.1:' + Q, other]]) await connect(typed, to);
  assert.deepEqual(await connect(P.slice(0, 2) + '-' + P.slice(2), peer),
    [P, '127.0.0.1:' + Q, Q, 'localhost:' + P, '127.0.0.1:' + P]);
  assert.deepEqual(await connect('localhost:' + Q, other),
    ['localhost:' + Q, P, '127.0.0.1:' + Q, Q, 'localhost:' + P]);

  await noSessions(me, peer, other);
  await page.goto(page.origin + '/');
  await homeReady(page);
  const chips = await page.$$eval('#recentChips .chip', (b) => b.map((x) => x.firstChild.textContent));
  assert.deepEqual(chips, ['localhost:' + Q, P, '127.0.0.1:' + Q, Q, 'localhost:' + P]);
  await page.click('#recentChips .chip >> nth=1');
  assert.equal(await page.inputValue('#peerId'), P);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'peerPass');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A PC that takes the connection and never says a word, until told to go.
async function silentPeer() {
  const socks = [];
  const server = net.createServer((s) => { socks.push(s); s.on('error', () => {}); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { addr: '127.0.0.1:' + server.address().port, socks,
    close: () => { socks.forEach((s) => s.destroy()); return new Promise((r) => server.close(r)); } };
}

test('connect errors are shown and nothing is remembered', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  await page.click('#connectBtn');
  assert.equal(await page.textContent('#connectErr'), "Type the other PC's address.");
  assert.equal(page.callsTo('/api/connect').length, 0);

  // Without a password the other PC is asked; its "no" is the error.
  await page.fill('#peerId', peer.addr);
  await page.fill('#peerPass', '');
  let answer = page.waitForResponse((r) => r.url().endsWith('/api/connect'));
  await page.click('#connectBtn');
  await until(async () => (await state(peer)).pending, 'the question on the other PC');
  assert.equal(await page.textContent('#connectBtn'), 'Waiting for them to accept...');
  assert.equal(await page.isDisabled('#connectBtn'), true);
  assert.deepEqual(await api(peer, '/api/accept', { ok: false }), { ok: true });
  assert.deepEqual(await (await answer).json(), { error: 'The other side did not accept.' });
  await page.waitForSelector('#connectBtn:not([disabled])');
  assert.equal(await page.textContent('#connectBtn'), 'Connect');
  assert.equal(await page.textContent('#connectErr'), 'The other side did not accept.');

  // With one, the page waits for the other PC, which hangs up.
  const silent = await silentPeer();
  try {
    await page.fill('#peerId', silent.addr);
    await page.fill('#peerPass', 'secret');
    answer = page.waitForResponse((r) => r.url().endsWith('/api/connect'));
    await page.click('#connectBtn');
    await until(() => silent.socks.length, 'the call at the silent PC');
    assert.equal(await page.textContent('#connectBtn'), 'Connecting...');
    assert.equal(await page.isDisabled('#connectBtn'), true);
  } finally {
    await silent.close();
  }
  const err = (await (await answer).json()).error;
  assert.ok(err, 'the hang-up gave no error');
  await page.waitForSelector('#connectBtn:not([disabled])');
  assert.equal(await page.textContent('#connectBtn'), 'Connect');
  assert.equal(await page.textContent('#connectErr'), err);
  assert.equal(await page.evaluate(() => localStorage.getItem('recent')), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// A PC of its own for the tests that change settings.
let settings;
async function settingsPC() {
  if (!settings) settings = await startInstance(started, 'pages-settings', await freePort(), displays.me,
    { YARVO_PHONE_PORT: String(await freePort()) });
  return settings;
}

test('password dialog checks length before equality', { skip }, async () => {
  const pc = await settingsPC();
  const page = await openPage(pc);
  await homeReady(page);
  await page.click('#fixedBtn');
  assert.equal(await page.textContent('#passTitle'), 'Permanent password');
  for (const [a, b, err] of [['abcde', 'xyz', 'Use at least 8 characters.'],
                             ['abcdefgh', 'abcdefgX', 'The two passwords are not the same.']]) {
    await page.fill('#pass1', a);
    await page.fill('#pass2', b);
    await page.click('#passSave');
    assert.equal(await page.textContent('#passErr'), err);
  }
  assert.equal(page.callsTo('/api/fixedpass').length, 0);
  await page.fill('#pass2', 'abcdefgh');
  await page.press('#pass2', 'Enter');
  await page.waitForSelector('#passModal', { state: 'hidden' });
  assert.deepEqual(page.callsTo('/api/fixedpass').map((c) => c.body), [{ pass: 'abcdefgh' }]);
  assert.equal(await page.inputValue('#pass1'), '');
  assert.equal((await state(pc)).fixed, true);

  // An error from the program stays in the dialog and nothing else is switched on.
  await page.route('**/api/phonepass', (r) => r.fulfill({ json: { error: 'Could not save the settings.' } }));
  await page.click('.side-btn[data-page="phone"]');
  await page.click('#phonePassBtn');
  assert.equal(await page.textContent('#passTitle'), 'Phone password');
  await page.fill('#pass1', 'longenough');
  await page.fill('#pass2', 'longenough');
  await page.click('#passSave');
  await until(async () => (await page.textContent('#passErr')) === 'Could not save the settings.', 'the error in the dialog');
  assert.equal(page.callsTo('/api/phone').length, 0);
  await page.click('#passCancel');
  assert.equal(await page.isHidden('#passModal'), true);
  assert.equal(await page.inputValue('#pass1'), '');
  assert.equal((await state(pc)).phone.on, false);
  await page.context().close();
});

test('a phone password also switches phone mode and start with Windows on', { skip }, async () => {
  const pc = await settingsPC();
  const page = await openPage(pc);
  await homeReady(page);
  const before = await state(pc);
  assert.equal(before.phone.on, false);
  assert.equal(before.background, false);
  await page.click('.side-btn[data-page="phone"]');
  await page.click('#phonePassBtn');
  await page.fill('#pass1', 'longenough');
  await page.fill('#pass2', 'longenough');
  await page.click('#passSave');
  await page.waitForSelector('#passModal', { state: 'hidden' });
  await until(() => page.calls.length >= 3, 'the three calls');
  assert.deepEqual(page.calls.map((c) => [c.path, c.body]),
    [['/api/phonepass', { pass: 'longenough' }], ['/api/phone', { on: true }], ['/api/background', { on: true }]]);
  const after = await until(async () => { const s = await state(pc); return s.phone.on && s.background && s; }, 'phone mode and background on');
  assert.equal(after.phone.fixed, true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('connection request is answered from the modal', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  const asking = api(peer, '/api/connect', { id: me.addr, pass: '' });
  await page.waitForSelector('#pendingModal:not([hidden])', { timeout: 10000 });
  assert.match((await page.textContent('.req')).trim(), /^OFFICE-PC \(from 127\.0\.0\.1\) wants to see and control this PC\.$/);
  await page.screenshot({ path: path.join(outDir, 'home-request.png') });
  await page.click('#pendAccept');
  assert.deepEqual(await asking, { ok: true });
  assert.deepEqual(page.callsTo('/api/accept').map((c) => c.body), [{ ok: true }]);
  await page.waitForSelector('#pendingModal', { state: 'hidden' });
  await page.waitForSelector('#hostBox:not([hidden])');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an outgoing session takes the home window to the viewer page', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  await session(me, peer);
  await page.waitForURL('**/view.html', { timeout: 5000 });
  await page.waitForFunction(() => document.getElementById('peer').textContent.startsWith('OFFICE-PC'));
  await page.context().close();
});

// The viewer page of me, showing peer; init runs before the page's scripts.
async function openViewer(init) {
  await session(me, peer);
  const page = await openPage(me, '/view.html', { init });
  await page.waitForFunction(() => document.getElementById('peer').textContent.startsWith('OFFICE-PC'));
  return page;
}

// Every input message the page sends to the program, as the page sent it.
function recordSent() {
  window.sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    if (typeof d === 'string' && d !== 'ack') window.sent.push(JSON.parse(d));
    return send.call(this, d);
  };
}

test('viewer input events', { skip }, async () => {
  const xrandr = (...a) => execFileSync('xrandr', a, { env: { ...env, DISPLAY: displays.peer }, stdio: 'ignore' });
  xrandr('--setmonitor', 'left', '640/169x800/211+0+0', 'screen');
  xrandr('--setmonitor', 'right', '640/169x800/211+640+0', 'none');
  try {
    const page = await openViewer(recordSent);
    const sent = () => page.evaluate(() => window.sent);
    let n = 0;
    const next = async () => { const want = ++n; return (await until(async () => { const s = await sent(); return s.length >= want && s; }, 'message ' + want))[want - 1]; };

    // The other PC's two monitors: the button asks for the next, and follows what the PC shows.
    await page.waitForSelector('#dispBtn:not([hidden])');
    assert.equal(await page.textContent('#dispBtn'), 'Screen 1 / 2');
    await page.click('#dispBtn');
    assert.deepEqual(await next(), { t: 'disp', d: 1 });
    await until(async () => (await page.textContent('#dispBtn')) === 'Screen 2 / 2', 'the second monitor shown');

    for (const [deltaY, deltaMode, d] of [[3, 1, -120], [-100, 0, 100], [5000, 0, -1200], [-90, 1, 1200]]) {
      await page.$eval('#screen', (c, [dy, dm]) =>
        c.dispatchEvent(new WheelEvent('wheel', { deltaY: dy, deltaMode: dm, bubbles: true, cancelable: true })), [deltaY, deltaMode]);
      assert.deepEqual(await next(), { t: 'wh', d });
    }

    const r = await page.$eval('#screen', (c) => { const b = c.getBoundingClientRect(); return { l: b.left, t: b.top, w: b.width, h: b.height }; });
    await page.$eval('#screen', (c, x) =>
      c.dispatchEvent(new MouseEvent('mousemove', { clientX: x.l + x.w, clientY: x.t + x.h / 2, bubbles: true })), r);
    const mm = await next();
    assert.equal(mm.t, 'mm');
    assert.equal(mm.x, 1);
    assert.ok(Math.abs(mm.y - 0.5) < 0.01);

    await page.mouse.move(r.l + r.w / 4, r.t + r.h / 4);
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    const md = await until(async () => (await sent()).find((e) => e.t === 'md'), 'the button down');
    const mu = await until(async () => (await sent()).find((e) => e.t === 'mu'), 'the button up');
    assert.equal(md.b, 2);
    assert.equal(mu.b, 2);
    assert.ok(Math.abs(md.x - 0.25) < 0.01 && Math.abs(md.y - 0.25) < 0.01, JSON.stringify(md));
    n = (await sent()).length;

    await page.focus('#stage');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyA');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const keys = await until(async () => {
      const k = (await sent()).slice(n).filter((e) => e.t === 'kd' || e.t === 'ku');
      return k.length >= 4 && k;
    }, 'the four key messages');
    assert.deepEqual(keys.map((e) => e.t + ' ' + e.code), ['kd ShiftLeft', 'kd KeyA', 'ku KeyA', 'ku ShiftLeft']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    xrandr('--delmonitor', 'left');
    xrandr('--delmonitor', 'right');
  }
});

test('viewer shows why it ends and goes home', { skip }, async () => {
  // The other side ends the session: its reason, then home.
  const page = await openViewer();
  const t0 = Date.now();
  await api(peer, '/api/hostend', {});
  await page.waitForSelector('#toast:not([hidden])');
  assert.match(await page.textContent('#toast'), /^The other side ended the session.* - going back\.\.\.$/);
  await page.waitForURL(page.origin + '/', { timeout: 6000 });
  assert.ok(Date.now() - t0 >= 1700, 'left too early');
  await page.context().close();

  // No session at all, and the last one's end seen: the program refuses the socket.
  await api(me, '/api/endseen', {});
  const lone = await openPage(me, '/view.html');
  await lone.waitForSelector('#toast:not([hidden])');
  assert.equal(await lone.textContent('#toast'), 'Disconnected - going back...');
  await lone.waitForURL(lone.origin + '/', { timeout: 6000 });
  await lone.context().close();
});

test('files go to the upload route from both pages and land on the other PC', { skip }, async () => {
  const page = await openViewer();
  const zeros = new Uint8Array(70000);
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['hello world'], 'notes & plans.txt'));
    dt.items.add(new File([new Uint8Array(70000)], 'zeros.bin'));
    const stage = document.getElementById('stage');
    stage.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.overlayShown = !document.getElementById('drop').hidden;
    stage.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  assert.equal(await page.evaluate(() => window.overlayShown), true);
  assert.equal(await page.isHidden('#drop'), true);
  assert.equal(await page.textContent('#toast'), 'Sending 2 file(s)...');
  const landed = (inst, name, want) => until(() => {
    const f = received(inst, name);
    return fs.existsSync(f) && Buffer.compare(fs.readFileSync(f), Buffer.from(want)) === 0;
  }, name + ' on ' + inst.name);
  await landed(peer, 'notes & plans.txt', 'hello world');
  await landed(peer, 'zeros.bin', zeros);
  assert.deepEqual(page.callsTo('/api/sendfile').map((c) => c.query), [
    { side: 'view', name: 'notes & plans.txt', size: '11' },
    { side: 'view', name: 'zeros.bin', size: '70000' },
  ]);

  await page.setInputFiles('#picker', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') });
  await landed(peer, 'a.txt', 'abc');

  // The other way: from the home page of the PC that is looked at.
  const host = await openPage(peer);
  await host.waitForSelector('#hostBox:not([hidden])');
  await host.setInputFiles('#hostPicker', { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('abcd') });
  await landed(me, 'b.txt', 'abcd');
  assert.deepEqual(host.callsTo('/api/sendfile').map((c) => c.query), [{ side: 'host', name: 'b.txt', size: '4' }]);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(host.errors, []);
  await page.context().close();
  await host.context().close();
});

const NOT_RUNNING = 'Yarvo is not running. Start Yarvo again to use this window.';

test('the home page says when Yarvo stops answering and comes back by itself', { skip }, async () => {
  // A stuck program is found by the poll's time-out; the test shortens it.
  // (A program that is gone for good is the flow tests' killed host.)
  await session(peer, me);
  const page = await openPage(me, '/', { init: () => { window.yarvoTiming = { stateTimeout: 500 }; } });
  await page.waitForSelector('#hostBox:not([hidden])');
  const net0 = await page.textContent('#netText');
  pause(me);
  try {
    await page.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
    assert.equal(await page.textContent('#goneText'), NOT_RUNNING);
    assert.equal(await page.isHidden('#hostBox'), true, 'still says somebody is connected');
    assert.equal(await page.textContent('#netText'), 'Yarvo is not running');
    const live = () => page.evaluate(() => {
      document.getElementById('peerId').focus();
      return document.activeElement.id === 'peerId' && !document.querySelector('.frame').inert;
    });
    assert.equal(await live(), false, 'controls still usable');
    resume(me);
    await page.waitForSelector('#gone', { state: 'hidden', timeout: 8000 });
    await page.waitForSelector('#hostBox:not([hidden])');
    assert.equal(await page.textContent('#netText'), net0);
    assert.equal(await live(), true);
    assert.deepEqual(page.errors, []);
  } finally {
    resume(me);
    await page.context().close();
  }
});

test('the viewer page shows a stuck program instead of a frozen picture', { skip }, async () => {
  // Back again with the session still on, the page shows it again; without
  // it (ended by the other side meanwhile), the page goes home.
  for (const held of [true, false]) {
    const page = await openViewer(() => { window.yarvoTiming = { stateTimeout: 500 }; });
    pause(me);
    try {
      await page.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
      assert.equal(await page.textContent('#goneText'), NOT_RUNNING);
      assert.equal(await page.$eval('#screen', (c) => getComputedStyle(c).visibility), 'hidden');
      assert.equal(await page.isDisabled('#endBtn'), true);
      assert.equal(await page.isHidden('#toast'), true);
      if (!held) await api(peer, '/api/hostend', {});
      resume(me);
      if (held) {
        await page.waitForSelector('#gone', { state: 'hidden', timeout: 8000 });
        assert.match(await page.textContent('#peer'), /^OFFICE-PC \(/);
      } else {
        await page.waitForURL(page.origin + '/', { timeout: 8000 });
      }
      assert.deepEqual(page.errors, []);
    } finally {
      resume(me);
      await page.context().close();
    }
    await noSessions(me, peer);
  }
});

test('a viewer page replaced by another window stays put and says so', { skip }, async () => {
  const first = await openViewer();
  const second = await openPage(me, '/view.html');
  await first.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
  assert.equal(await first.textContent('#goneText'), 'This session is shown in another window now.');
  await second.waitForFunction(() => document.getElementById('peer').textContent.startsWith('OFFICE-PC'));
  // It stays put: two more polls do not take it home or the session back.
  for (let i = 0; i < 2; i++) await first.waitForResponse((r) => r.url().includes('/api/state'));
  assert.equal(first.url(), first.origin + '/view.html');
  assert.equal(await second.isHidden('#gone'), true, 'took the session back');
  await first.click('#goneHere');
  await first.waitForSelector('#gone', { state: 'hidden', timeout: 8000 });
  await second.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
  assert.ok((await state(me)).view, 'the session ended');
  await first.context().close();
  await second.context().close();
});

test('the end reason stays until dismissed or a new connect', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  await session(me, peer);
  await page.waitForURL('**/view.html');
  await api(peer, '/api/hostend', {});
  await page.waitForURL(page.origin + '/', { timeout: 8000 });
  await page.waitForSelector('#endedBox:not([hidden])');
  assert.match(await page.textContent('#endedText'), /^The other side ended the session/);
  await freshPolls(page, 3);
  assert.equal(await page.isVisible('#endedBox'), true);
  await page.click('#endedOk');
  assert.equal(await page.isHidden('#endedBox'), true);
  await until(async () => !(await state(me)).ended, 'the reason cleared in the program');
  await freshPolls(page);
  assert.equal(await page.isHidden('#endedBox'), true);

  // Another end, then a new connect that the other PC refuses.
  await session(me, peer);
  await page.waitForURL('**/view.html');
  await api(peer, '/api/hostend', {});
  await page.waitForURL(page.origin + '/', { timeout: 8000 });
  await page.waitForSelector('#endedBox:not([hidden])');
  await page.fill('#peerId', peer.addr);
  await page.fill('#peerPass', '');
  await page.click('#connectBtn');
  assert.equal(await page.isHidden('#endedBox'), true);
  await until(async () => (await state(peer)).pending, 'the question on the other PC');
  await api(peer, '/api/accept', { ok: false });
  await page.waitForSelector('#connectBtn:not([disabled])');
  await freshPolls(page);
  assert.equal(await page.isHidden('#endedBox'), true);
  assert.equal(page.callsTo('/api/endseen').length, 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a connect waiting for the answer can be cancelled', { skip }, async () => {
  const page = await openPage(me);
  await homeReady(page);
  await page.fill('#peerId', peer.addr);
  await page.click('#connectBtn');
  await page.waitForSelector('#connectModal:not([hidden])');
  assert.equal(await page.textContent('#connectTitle'), 'Waiting for them to accept...');
  assert.equal(await page.textContent('#connectInfo'), `The person at ${peer.addr} is asked to accept this connection.`);
  await until(async () => (await state(peer)).pending, 'the question on the other PC');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#connectModal', { state: 'hidden' });
  await page.waitForSelector('#connectBtn:not([disabled])');
  assert.equal(page.callsTo('/api/connectcancel').length, 1);
  assert.equal(await page.textContent('#connectBtn'), 'Connect');
  assert.equal(await page.textContent('#connectErr'), '');
  assert.equal(page.url(), page.origin + '/');
  assert.equal(await page.evaluate(() => localStorage.getItem('recent')), null);
  // The other PC stops asking once the caller has gone.
  await until(async () => !(await state(peer)).pending, 'the question gone on the other PC');
  assert.ok(!(await state(me)).view);
  await page.context().close();
});

// Edges of an element, for checking what covers what.
const box = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  return { l: r.left, r: r.right, cut: e.scrollWidth > e.clientWidth, ellipsis: getComputedStyle(e).textOverflow === 'ellipsis' };
});

test('a long name with markup in it: shown as text, ending in an ellipsis, covering nothing', { skip }, async () => {
  // The name is what the other PC says it is: anybody can put anything in it.
  const evil = '<img src=x onerror="window.pwned=1">';
  const long = evil + ' Workstation of the accounting department on the third floor, left corner by the window, '.repeat(3);
  const odd = await startInstance(started, 'pages-long', await freePort(), displays.peer, {}, { name: long });
  try {
    // It asks to see me, and is let in.
    const page = await openPage(me);
    await homeReady(page);
    const asking = api(odd, '/api/connect', { id: me.addr, pass: '' });
    await page.waitForSelector('#pendingModal:not([hidden])', { timeout: 10000 });
    // The program keeps the first 60 characters of a name.
    const shown = (await state(me)).pending.name;
    assert.ok(shown.length >= 60 && long.startsWith(shown), shown);
    assert.equal(await page.textContent('#pendName'), shown);
    const name = await box(page, '#pendName'), dlg = await box(page, '#pendingModal .dialog');
    assert.ok(name.cut && name.ellipsis && name.r <= dlg.r, 'the asking name leaves the dialog');
    await page.click('#pendAccept');
    assert.deepEqual(await asking, { ok: true });
    await page.waitForSelector('#hostBox:not([hidden])');
    assert.ok((await page.textContent('#hostWho')).startsWith(shown + ' ('));
    const who = await box(page, '#hostWho'), time = await box(page, '#hostTime');
    assert.ok(who.cut && who.ellipsis, 'the viewer\'s name is not cut');
    assert.ok(who.r < time.l, 'the name runs into the time');
    assert.match(await page.evaluate(() => document.querySelector('.host-text').innerText), /is connected to this PC$/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned || 0)), 0);
    await page.context().close();
    await noSessions(me, odd);

    // I look at it.
    const r = await api(me, '/api/connect', { id: odd.addr, pass: (await state(odd)).pass });
    assert.deepEqual(r, { ok: true });
    const view = await openPage(me, '/view.html');
    await view.waitForFunction((n) => document.getElementById('peer').textContent.startsWith(n + ' ('), shown);
    await until(async () => /fps/.test(await view.textContent('#status')), 'the status line');
    const peerBox = await box(view, '#peer'), status = await box(view, '#status'), disp = await box(view, '#keysBtn');
    assert.ok(peerBox.cut && peerBox.ellipsis, 'the name is not cut with an ellipsis');
    assert.ok(!status.cut && peerBox.r <= status.l && status.r <= disp.l, 'the status line is covered');
    assert.equal(await view.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned || 0)), 0);
    assert.deepEqual(view.errors, []);
    await view.context().close();
  } finally {
    await noSessions(me, odd);
    await odd.stop();
  }
});

test('a PC signed out of its account: the sign-in bar says why it is not online', { skip }, async () => {
  // Outside the direct test mode, with the Yarvo network's address on a
  // port of this machine that nothing listens on: nothing leaves it.
  const closed = await freePort();
  const pc = await startInstance(started, 'pages-signed-out', null, displays.me,
    { YARVO_RELAY: `ws://127.0.0.1:${closed}/r`, YARVO_PHONE_PORT: String(await freePort()) });
  try {
    const st = await state(pc);
    assert.equal(st.acct.need, true);
    assert.equal(st.acct.in, false);
    assert.equal(st.direct, undefined);
    const context = await browser.newContext({ viewport: VIEWPORT, permissions: ['clipboard-read', 'clipboard-write'] });
    const page = await context.newPage();
    await page.goto(pc.url);
    await page.waitForSelector('body:not(.booting)');
    const got = await page.evaluate(() => ({
      net: document.getElementById('netBox').hidden ? null : document.getElementById('netSentence').textContent,
      status: document.getElementById('netText').textContent,
      green: document.getElementById('netDot').classList.contains('dot-ok'),
      label: document.getElementById('myIdLabel').textContent,
      id: document.getElementById('myId').textContent,
    }));
    // The sign-in bar already says why this PC is not online; no second sentence.
    assert.deepEqual(got, { net: null, status: st.net, green: false, label: 'Your ID',
      id: st.id.slice(0, 3) + ' ' + st.id.slice(3, 6) + ' ' + st.id.slice(6) });
    await page.screenshot({ path: path.join(outDir, 'home-signin.png') });
    await page.click('#copyBtn');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `Yarvo ID: ${got.id}\nPassword: ${st.pass}`);
    await context.close();
  } finally {
    await pc.stop();
  }
});

test('the phone port is chosen beside the phone switch, and the listener moves to it', { skip }, async () => {
  const first = await freePort();
  // No YARVO_PHONE_PORT: the stored setting is in force and the field may change it.
  const pc = await startInstance(started, 'pages-phoneport', await freePort(), displays.me, { YARVO_PHONE_PORT: '' },
    { name: 'STUDIO-PC', phone_port: first });
  const answers = (port) => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
  const choose = async (page, value) => {
    await page.fill('#phonePort', value);
    await page.press('#phonePort', 'Enter');
  };
  const busy = net.createServer();
  try {
    const page = await openPage(pc);
    await homeReady(page);
    await page.click('.side-btn[data-page="phone"]');
    assert.equal(await page.inputValue('#phonePort'), String(first));
    await page.check('#phoneCheck');
    await until(async () => (await state(pc)).phone?.on, 'phone mode on');
    assert.equal(await answers(first), true);

    const next = await freePort();
    await choose(page, String(next));
    await until(async () => (await state(pc)).phone.port === next, 'the new port in force');
    assert.equal(await answers(next), true);
    assert.equal(await answers(first), false);
    assert.equal(JSON.parse(fs.readFileSync(path.join(pc.dir, 'data', 'config.json'), 'utf8')).phone_port, next);
    await freshPolls(page);
    const urls = (await state(pc)).phone.urls;
    if (urls.length) assert.ok((await page.textContent('#phoneAddrs')).includes(':' + next + ''), 'the page shows the new address');
    assert.equal(await page.inputValue('#phonePort'), String(next));
    await page.screenshot({ path: path.join(outDir, 'home-phone-port.png') });

    // Refused values: a sentence, the typed value kept, the listener where it was.
    await choose(page, '99999');
    await until(async () => (await page.textContent('#phoneErr')) === 'The phone port must be a whole number from 1 to 65535.',
      'the range sentence');
    await freshPolls(page);
    assert.equal(await page.inputValue('#phonePort'), '99999');
    const taken = await freePort();
    await new Promise((resolve) => busy.listen(taken, '0.0.0.0', resolve));
    await choose(page, String(taken));
    const sentence = `Could not open port ${taken}. Another program may be using it. Choose another phone port beside the phone switch.`;
    await until(async () => (await page.textContent('#phoneErr')) === sentence, 'the busy-port sentence');
    await page.screenshot({ path: path.join(outDir, 'home-phone-port-busy.png') });
    assert.equal((await state(pc)).phone.port, next);
    assert.equal(await answers(next), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    busy.close();
    await pc.stop();
  }
});
