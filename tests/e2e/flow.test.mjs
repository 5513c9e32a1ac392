// The whole road of a session in the browser: two real instances in the
// direct test mode (started by run.sh, each on its own Xvfb), A's home page
// connecting to B, B's screen on A's canvas, A's pointer and keys on B, copied text both ways, a
// file from A to B, the accept and deny prompts, and a picture that keeps changing. Then
// the states a user must be able to trust, with instances these tests start
// and end themselves: a program killed under its page, a host lost
// mid-session, a direct port that is taken, wrong passwords, a cancelled connect.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, sleep, startInstance, startXvfb, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };
const env = process.env;
const skip = !env.E2E_A_URL ? 'needs the two instances that run.sh starts' : false;

let browser;

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of started.reverse()) p.kill('SIGKILL');
});

// ---- instances of our own: one more display, and programs on it ----

const started = [];
let xvfb = null;

function extraDisplay() {
  if (!xvfb) xvfb = startXvfb(started);
  return xvfb;
}

// direct: the -direct argument.
const startYarvo = async (name, direct) => startInstance(started, name, direct, await extraDisplay());

// Waits for n fresh answers to the page's state polls: what the page shows
// afterwards is what it keeps showing, not what it had not cleared yet.
async function freshPolls(page, n = 3) {
  for (let i = 0; i < n; i++) {
    await page.evaluate(() => { window.lastState.seenByTest = true; });
    await until(() => page.evaluate(() => !window.lastState.seenByTest), 'a fresh state poll');
  }
}

async function state(url) {
  const { origin, token } = parts(url);
  const r = await fetch(origin + '/api/state', { headers: { 'X-Token': token } });
  return r.json();
}

// A test that failed half way must not leave its session to the next one.
async function noSession() {
  const { origin, token } = parts(env.E2E_A_URL);
  await fetch(origin + '/api/viewend', { method: 'POST', headers: { 'X-Token': token }, body: '{}' });
  await until(async () => !(await state(env.E2E_B_URL)).host && !(await state(env.E2E_A_URL)).view, 'no session');
}

async function openUI(url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(url);
  await until(async () => (await page.textContent('#myId')).trim() !== '--- --- ---', 'home page state');
  return page;
}

function pointerOnB() {
  const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env: { ...env, DISPLAY: env.E2E_B_DISPLAY } })
    .toString();
  const get = (k) => Number((out.match(new RegExp('^' + k + '=(\\d+)', 'm')) || [])[1]);
  return { x: get('X'), y: get('Y') };
}

// Canvas pixels at the given screen positions of B.
// The X clipboard of one instance's display, through xclip. Setting leaves
// xclip serving the text in the background, so only its input is a pipe.
function clipSet(display, text) {
  execFileSync('xclip', ['-display', display, '-selection', 'clipboard'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
}
function clipGet(display) {
  try {
    return execFileSync('xclip', ['-display', display, '-selection', 'clipboard', '-o'], { timeout: 2000, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch (e) {
    return '';
  }
}

async function sample(page, points) {
  return page.evaluate((pts) => {
    const c = document.getElementById('screen');
    const ctx = c.getContext('2d');
    return pts.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, points);
}

const near = (got, want, tol = 40) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

async function connectFromHome(page, pass) {
  await page.fill('#peerId', env.E2E_B_ADDR);
  await page.fill('#peerPass', pass);
  await page.click('#connectBtn');
}

// Waits for the viewer page; a connect error on the home page fails at once
// with its text.
async function toViewer(page) {
  const err = await until(async () => {
    if (page.url().endsWith('/view.html')) return 'ok';
    // Not textContent: it would wait for the element on the viewer page.
    const t = (await page.evaluate(() => (document.getElementById('connectErr') || {}).textContent || '')).trim();
    return t ? 'connect error: ' + t : '';
  }, 'the viewer page', 15000);
  assert.equal(err, 'ok');
  await page.waitForLoadState();
}

async function disconnect(page) {
  await page.click('#endBtn');
  await page.waitForURL((u) => !u.pathname.endsWith('/view.html'), { timeout: 10000 });
  await until(async () => !(await state(env.E2E_B_URL)).host, "B's session to end");
}

test('connect with the password: screen, pointer, keys, a file, disconnect', { skip }, async () => {
  const a = await openUI(env.E2E_A_URL);
  const b = await openUI(env.E2E_B_URL);
  await a.screenshot({ path: path.join(outDir, 'flow-home.png') });
  const pass = (await state(env.E2E_B_URL)).pass;
  assert.match(pass, /^\S+$/);

  await connectFromHome(a, pass);
  await toViewer(a);

  // The probe paints B's quadrants red, green, blue and white.
  const want = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
  const pts = [[320, 200], [960, 200], [320, 600], [960, 600]];
  await until(async () => {
    const got = await sample(a, pts);
    return got.every((g, i) => near(g, want[i]));
  }, 'B\'s colours on the canvas');

  // A place on the canvas is the same place on B.
  const box = await a.locator('#screen').boundingBox();
  const targets = [[0.25, 0.75], [0.8, 0.1]];
  for (const [fx, fy] of targets) {
    await a.mouse.move(box.x + box.width * fx, box.y + box.height * fy, { steps: 3 });
    const ex = Math.round(1280 * fx), ey = Math.round(800 * fy);
    await until(() => {
      const p = pointerOnB();
      return Math.abs(p.x - ex) <= 4 && Math.abs(p.y - ey) <= 4;
    }, `B's pointer at ${ex},${ey}`);
  }
  await a.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await until(() => {
    const p = pointerOnB();
    return Math.abs(p.x - 640) <= 4 && Math.abs(p.y - 400) <= 4;
  }, "B's pointer after the click");

  // Keys typed on the stage reach the window on B.
  await a.focus('#stage');
  await a.keyboard.type('hi5');
  await until(() => {
    const lines = fs.readFileSync(env.E2E_KEYS, 'utf8').split('\n');
    return ['h', 'i', '5'].every((k) => lines.includes(k));
  }, 'keys on B');
  // Copied text follows between the two PCs in both directions, and stays put.
  clipSet(env.E2E_B_DISPLAY, 'copied on B');
  await until(() => clipGet(env.E2E_A_DISPLAY) === 'copied on B', "B's clipboard text on A");
  clipSet(env.E2E_A_DISPLAY, 'and on A');
  await until(() => clipGet(env.E2E_B_DISPLAY) === 'and on A', "A's clipboard text on B");
  await sleep(1000);
  assert.equal(clipGet(env.E2E_A_DISPLAY), 'and on A');
  assert.equal(clipGet(env.E2E_B_DISPLAY), 'and on A');

  await until(async () => /fps/.test(await a.textContent('#status')), 'the rate on the status line');
  await a.screenshot({ path: path.join(outDir, 'flow-view.png') });

  // A file picked on the viewer page lands in B's Downloads/Yarvo.
  const name = 'e2e-' + crypto.randomBytes(4).toString('hex') + '.bin';
  const src = path.join(os.tmpdir(), name);
  const bytes = crypto.randomBytes(300000);
  fs.writeFileSync(src, bytes);
  try {
    await a.setInputFiles('#picker', src);
    const dest = path.join(env.E2E_B_HOME, 'Downloads', 'Yarvo', name);
    await until(() => fs.existsSync(dest) && fs.statSync(dest).size === bytes.length, 'the file on B');
    assert.ok(Buffer.compare(fs.readFileSync(dest), bytes) === 0, 'the received file differs');
    await until(async () => (await a.textContent('#files')).includes('sent'), '"sent" in A\'s list');
    await until(async () => (await b.textContent('#hostFiles')).includes('received'), '"received" on B');
  } finally {
    fs.rmSync(src, { force: true });
  }

  await disconnect(a);
  await until(async () => (await a.textContent('#myId')).trim() !== '--- --- ---', 'A back home');
  assert.deepEqual(a.errors, []);
  await a.context().close();
  await b.context().close();
});

test('without the password B is asked: Accept admits, Deny refuses', { skip }, async () => {
  await noSession();
  const a = await openUI(env.E2E_A_URL);
  const b = await openUI(env.E2E_B_URL);

  // Connecting to its own address is refused at once, before any dial.
  await a.fill('#peerId', env.E2E_A_ADDR);
  await a.click('#connectBtn');
  await until(async () => (await a.textContent('#connectErr')).includes("That is this PC's own address."),
    'the own-address refusal on A');
  assert.ok(!(await state(env.E2E_A_URL)).view);

  // The direct test mode names the caller by its address, not by an ID nobody can use there.
  await connectFromHome(a, '');
  await b.locator('#pendingModal').waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await b.textContent('#pendingModal'), /Connection request/);
  const req = (await b.textContent('#pendingModal .req')).replace(/\s+/g, ' ').trim();
  assert.match(req, /^.+ \(from 127\.0\.0\.1\) wants to see and control this PC\.$/);
  await b.screenshot({ path: path.join(outDir, 'direct-prompt.png') });
  await b.click('#pendAccept');
  await toViewer(a);
  await until(async () => /\(127\.0\.0\.1\) \[direct\]$/.test((await b.textContent('#hostWho')).trim()), 'B\'s host bar');
  await b.screenshot({ path: path.join(outDir, 'direct-hostbar.png') });
  await disconnect(a);
  await until(async () => (await a.textContent('#myId')).trim() !== '--- --- ---', 'A back home');

  await connectFromHome(a, '');
  await b.locator('#pendingModal').waitFor({ state: 'visible', timeout: 10000 });
  await b.click('#pendDeny');
  await until(async () => (await a.textContent('#connectErr')).includes('The other side did not accept.'),
    'the refusal on A');
  assert.ok(!(await state(env.E2E_A_URL)).view);
  await a.context().close();
  await b.context().close();
});

// How many updates a second reach the page is measured by `make bench`
// (bench/browser/rate.mjs); here only that a region that keeps changing keeps
// reaching the canvas, and the status line counts what arrives.
test('a region of B\'s screen that keeps changing keeps changing on A\'s canvas', { skip }, async () => {
  await noSession();
  const a = await openUI(env.E2E_A_URL);
  const anim = spawn(env.E2E_PROBE, ['--animate'], { env: { ...env, DISPLAY: env.E2E_B_DISPLAY }, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    let said = '';
    anim.stdout.on('data', (d) => { said += d; });
    await until(() => said.includes('ready'), 'the changing window on B');
    await connectFromHome(a, (await state(env.E2E_B_URL)).pass);
    await toViewer(a);
    // The window sits at (400, 240) - (880, 560) of B's screen, its shade
    // changes with every repaint: distinct colours there are distinct updates.
    const colours = new Set();
    await until(async () => {
      const [c] = await sample(a, [[640, 300]]);
      colours.add(c.join(','));
      return colours.size >= 5;
    }, 'five different pictures of the changing window', 20000);
    await until(async () => {
      const m = (await a.textContent('#status')).match(/(\d+) fps · ([\d.]+) Mbps/);
      return m && Number(m[1]) > 0 && Number(m[2]) > 0;
    }, 'a rate above zero on the status line');
    await disconnect(a);
    assert.deepEqual(a.errors, []);
  } finally {
    anim.kill();
    await a.context().close();
  }
});

test('wrong passwords tried for a PC are shown on it', { skip }, async () => {
  await noSession();
  const port = await freePort();
  const c = await startYarvo('guessed', port);
  try {
    const a = await openUI(env.E2E_A_URL);
    const cp = await openUI(c.url);
    for (let i = 0; i < 2; i++) {
      await a.fill('#peerId', '127.0.0.1:' + port);
      await a.fill('#peerPass', 'not-the-password');
      await a.click('#connectBtn');
      await until(async () => (await a.textContent('#connectErr')).trim() === 'Wrong password.', 'the refusal on A');
      await a.waitForSelector('#connectBtn:not([disabled])');
      await a.evaluate(() => { document.getElementById('connectErr').textContent = ''; });
    }
    await cp.waitForSelector('#guessBox:not([hidden])', { timeout: 10000 });
    // The direct test mode knows the address; the name is only what A says it is.
    const aName = (await state(env.E2E_A_URL)).name;
    assert.equal(await cp.textContent('#guessText'),
      '2 wrong passwords were tried for this PC in the last 5 minutes, from 127.0.0.1 (someone calling themselves "' +
      aName + '").');
    await cp.screenshot({ path: path.join(outDir, 'state-guesses.png') });
    assert.deepEqual(cp.errors, []);
    await a.context().close();
    await cp.context().close();
  } finally {
    await c.stop();
  }
});

// A rename on the Options page is in force at once: the PC asked next
// reads the new name in its prompt, without a restart of either.
test('a name saved on the Options page is the one the next accept prompt shows', { skip }, async () => {
  const callerPort = await freePort(), askedPort = await freePort();
  const caller = await startYarvo('renamed', callerPort);
  const asked = await startYarvo('asked-name', askedPort);
  try {
    const a = await openUI(caller.url);
    const b = await openUI(asked.url);
    await a.click('[data-page="options"]');
    const before = (await state(caller.url)).name;
    await until(async () => (await a.inputValue('#pcName')) === before, 'the name in force in the field');

    // A refusal keeps what was typed, says why, and changes nothing.
    await a.fill('#pcName', '   ');
    await a.click('#pcNameSave');
    await until(async () => (await a.textContent('#pcNameErr')) === 'Type a name for this PC.', 'the refusal');
    assert.equal(await a.inputValue('#pcName'), '   ');
    await a.fill('#pcName', 'x'.repeat(61));
    await a.click('#pcNameSave');
    await until(async () => (await a.textContent('#pcNameErr')) === 'That name is too long: use at most 60 characters.',
      'the refusal of a long name');
    await a.locator('#page-options').screenshot({ path: path.join(outDir, 'options-name-refused.png') });
    assert.equal((await state(caller.url)).name, before);

    await a.fill('#pcName', '  Kitchen laptop ');
    await a.press('#pcName', 'Enter');
    await until(async () => (await a.textContent('#pcNameOk')) === 'Saved. This PC is now called Kitchen laptop.',
      'the saved sentence');
    assert.equal(await a.textContent('#pcNameErr'), '');
    assert.equal(await a.inputValue('#pcName'), 'Kitchen laptop');
    assert.equal((await state(caller.url)).name, 'Kitchen laptop');
    await a.locator('#page-options').screenshot({ path: path.join(outDir, 'options-name.png') });
    const saved = JSON.parse(fs.readFileSync(path.join(caller.dir, 'data', 'config.json'), 'utf8'));
    assert.equal(saved.name, 'Kitchen laptop');

    await a.click('[data-page="remote"]');
    await a.fill('#peerId', '127.0.0.1:' + askedPort);
    await a.fill('#peerPass', '');
    await a.click('#connectBtn');
    await b.locator('#pendingModal').waitFor({ state: 'visible', timeout: 10000 });
    const req = (await b.textContent('#pendingModal .req')).replace(/\s+/g, ' ').trim();
    assert.equal(req, 'Kitchen laptop (from 127.0.0.1) wants to see and control this PC.');
    await b.click('#pendDeny');
    await until(async () => (await a.textContent('#connectErr')).includes('The other side did not accept.'),
      'the refusal on the caller');
    assert.deepEqual(a.errors, []);
    await a.context().close();
    await b.context().close();
  } finally {
    await caller.stop();
    await asked.stop();
  }
});

test('a connect waiting for the answer is cancelled from the dialog', { skip }, async () => {
  await noSession();
  const port = await freePort();
  const c = await startYarvo('asked', port);
  try {
    const a = await openUI(env.E2E_A_URL);
    const cp = await openUI(c.url);
    await a.fill('#peerId', '127.0.0.1:' + port);
    await a.fill('#peerPass', '');
    await a.click('#connectBtn');
    await cp.locator('#pendingModal').waitFor({ state: 'visible', timeout: 10000 });
    await a.waitForSelector('#connectModal:not([hidden])');
    assert.equal(await a.textContent('#connectTitle'), 'Waiting for them to accept...');
    await a.screenshot({ path: path.join(outDir, 'dialog-cancel.png') });
    await a.click('#connectCancel');
    await a.waitForSelector('#connectModal', { state: 'hidden', timeout: 5000 });
    await a.waitForSelector('#connectBtn:not([disabled])');
    assert.equal(await a.textContent('#connectErr'), '');
    assert.equal(await a.textContent('#connectBtn'), 'Connect');
    assert.ok(!(await state(env.E2E_A_URL)).view);
    // The asked PC stops asking once the caller has gone.
    await cp.locator('#pendingModal').waitFor({ state: 'hidden', timeout: 5000 });
    assert.ok(!(await state(c.url)).pending);
    assert.deepEqual(a.errors, []);
    await a.context().close();
    await cp.context().close();
  } finally {
    await c.stop();
  }
});

test('a host killed mid-session: its page says so, the viewer keeps why the session ended', { skip }, async () => {
  await noSession();
  const port = await freePort();
  const c = await startYarvo('killed', port);
  try {
    const a = await openUI(env.E2E_A_URL);
    const cp = await openUI(c.url);
    await a.fill('#peerId', '127.0.0.1:' + port);
    await a.fill('#peerPass', (await state(c.url)).pass);
    await a.click('#connectBtn');
    await toViewer(a);
    await cp.waitForSelector('#hostBox:not([hidden])', { timeout: 10000 });

    await c.stop('SIGKILL');
    await cp.waitForSelector('#gone:not([hidden])', { timeout: 15000 });
    assert.equal(await cp.textContent('#goneText'), 'Yarvo is not running. Start Yarvo again to use this window.');
    assert.equal(await cp.isHidden('#hostBox'), true, 'still says the viewer is connected');
    assert.equal(await cp.textContent('#netText'), 'Yarvo is not running');
    await cp.screenshot({ path: path.join(outDir, 'state-not-running.png') });

    // A lost session stays on the viewer page with its reason; Home goes back.
    await a.waitForSelector('#lost:not([hidden])', { timeout: 15000 });
    assert.equal(await a.textContent('#lostTitle'), 'The connection to the other PC was lost.');
    await a.click('#lostHome');
    await a.waitForURL((u) => !u.pathname.endsWith('/view.html'), { timeout: 15000 });
    await a.waitForSelector('#endedBox:not([hidden])', { timeout: 10000 });
    assert.equal(await a.textContent('#endedText'), 'The connection to the other PC was lost.');
    await freshPolls(a);
    assert.equal(await a.isVisible('#endedBox'), true, 'the reason went away by itself');
    await a.screenshot({ path: path.join(outDir, 'state-host-lost.png') });
    await a.click('#endedOk');
    await until(async () => !(await state(env.E2E_A_URL)).ended, 'the reason cleared in the program');
    await freshPolls(a, 1);
    assert.equal(await a.isHidden('#endedBox'), true);
    assert.deepEqual(a.errors, []);
    assert.deepEqual(cp.errors, []);
    await a.context().close();
    await cp.context().close();
  } finally {
    await c.stop('SIGKILL');
  }
});

test('the viewing program killed under its viewer page: no frozen picture', { skip }, async () => {
  const [hp, vp] = [await freePort(), await freePort()];
  const h = await startYarvo('seen', hp);
  const v = await startYarvo('viewing', vp);
  try {
    const page = await openUI(v.url);
    await page.fill('#peerId', '127.0.0.1:' + hp);
    await page.fill('#peerPass', (await state(h.url)).pass);
    await page.click('#connectBtn');
    await toViewer(page);
    await until(async () => /fps/.test(await page.textContent('#status')), 'the picture running');
    await v.stop('SIGKILL');
    await page.waitForSelector('#gone:not([hidden])', { timeout: 15000 });
    assert.equal(await page.textContent('#goneText'), 'Yarvo is not running. Start Yarvo again to use this window.');
    assert.equal(await page.$eval('#screen', (c) => getComputedStyle(c).visibility), 'hidden');
    assert.equal(await page.isDisabled('#endBtn'), true);
    assert.ok(page.url().endsWith('/view.html'), 'left for a page nobody serves');
    await page.screenshot({ path: path.join(outDir, 'state-view-not-running.png') });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await v.stop('SIGKILL');
    await h.stop();
  }
});

// An upload from A's viewer that sends a little and then waits: still
// running when the session ends, whatever the machine's speed.
function stalledUpload(url, name) {
  const { origin, token } = parts(url);
  const u = new URL(origin);
  const req = http.request({ host: u.hostname, port: u.port, method: 'POST',
    path: '/api/sendfile?side=view&name=' + encodeURIComponent(name) + '&size=10000000',
    headers: { 'X-Token': token, 'Content-Length': 10000000 } });
  req.on('error', () => {});
  req.write(Buffer.alloc(65536, 7));
  return req;
}

test('the end reason stays on the home page and names the transfer it cut off', { skip }, async () => {
  await noSession();
  const a = await openUI(env.E2E_A_URL);
  const b = await openUI(env.E2E_B_URL);
  await connectFromHome(a, (await state(env.E2E_B_URL)).pass);
  await toViewer(a);
  const name = 'cut-off-' + crypto.randomBytes(3).toString('hex') + '.bin';
  const up = stalledUpload(env.E2E_A_URL, name);
  try {
    await until(async () => ((await state(env.E2E_A_URL)).view?.files || []).some((f) => f.name === name),
      'the upload in A\'s list');
    await b.waitForSelector('#hostBox:not([hidden])');
    await b.click('#hostEnd');
    await a.waitForURL((u) => !u.pathname.endsWith('/view.html'), { timeout: 15000 });
    await a.waitForSelector('#endedBox:not([hidden])', { timeout: 10000 });
    const reason = await a.textContent('#endedText');
    assert.match(reason, /^The other side ended the session/);
    assert.ok(reason.endsWith(' The transfer of ' + name + ' was cut off.'), reason);
    await freshPolls(a);
    assert.equal(await a.isVisible('#endedBox'), true, 'the reason went away by itself');
    await a.screenshot({ path: path.join(outDir, 'state-ended.png') });
    await a.click('#endedOk');
    await until(async () => !(await state(env.E2E_A_URL)).ended, 'the reason cleared in the program');
    assert.deepEqual(a.errors, []);
  } finally {
    up.destroy();
    await a.context().close();
    await b.context().close();
  }
});

// Nor does it offer the address, which would reach the other program; the
// terminal gets the page's sentence.
test('a direct port already taken: the page names the port instead of saying Online', { skip }, async () => {
  const taken = net.createServer((s) => s.destroy());
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  const port = taken.address().port;
  const d = await startYarvo('taken', port);
  try {
    const p = await openUI(d.url);
    await p.waitForSelector('#netBox:not([hidden])', { timeout: 10000 });
    const sentence = await p.textContent('#netSentence');
    assert.ok(sentence.includes(String(port)), sentence);
    assert.equal(await p.textContent('#netText'), sentence);
    assert.equal(await p.evaluate(() => document.getElementById('netDot').classList.contains('dot-ok')), false);
    assert.equal(await p.textContent('#myId'), '---');
    assert.equal(await p.textContent('#myIdLabel'), 'No address (direct test mode)');
    assert.equal(await p.textContent('#myIdHint'), 'No other PC can connect to this one now.');
    await p.screenshot({ path: path.join(outDir, 'state-port-taken.png') });
    await until(() => fs.readFileSync(path.join(d.dir, 'out'), 'utf8').includes(sentence + '\n'), 'the sentence on the terminal');
    assert.deepEqual(p.errors, []);
    await p.context().close();
  } finally {
    await d.stop();
    await new Promise((r) => taken.close(r));
  }
});

test('the direct test mode shows and copies the address to type', { skip }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORT, permissions: ['clipboard-read', 'clipboard-write'] });
  const a = await context.newPage();
  await a.goto(env.E2E_A_URL);
  await until(async () => (await a.textContent('#myId')).trim() === env.E2E_A_ADDR, 'the address on the page');
  assert.equal(await a.textContent('#myIdLabel'), 'Your address (direct test mode)');
  // The connect box asks for an address too: nobody has an ID in this mode.
  assert.equal(await a.textContent('#peerLabel'), 'Partner address');
  assert.equal(await a.getAttribute('#peerId', 'placeholder'), '7001');
  assert.equal((await a.textContent('#copyBtn')).trim(), 'Copy address + password');
  await a.click('#copyBtn');
  const pass = (await state(env.E2E_A_URL)).pass;
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), 'Yarvo address: ' + env.E2E_A_ADDR + '\nPassword: ' + pass);
  await a.screenshot({ path: path.join(outDir, 'state-direct-address.png') });
  await context.close();
});
