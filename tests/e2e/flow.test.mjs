// The whole road of a session in the browser: two real instances in the
// direct test mode (started by run.sh, each on its own Xvfb), A's home page
// connecting to B, B's screen on A's canvas, A's pointer and keys on B, copied text both ways, a
// file from A to B, the accept and deny prompts, and the frame rate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };
const env = process.env;
const skip = !env.E2E_A_URL ? 'needs the two instances that run.sh starts' : false;

let browser;

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await fn(); } catch (e) { last = undefined; }
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The UI link's origin and token, for talking to an instance's API directly.
function parts(url) {
  const u = new URL(url);
  return { origin: u.origin, token: u.hash.slice(1) };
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

  await connectFromHome(a, '');
  await b.locator('#pendingModal').waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await b.textContent('#pendingModal'), /Connection request/);
  await b.click('#pendAccept');
  await toViewer(a);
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

test('frame rate while part of B\'s screen keeps changing (reported)', { skip }, async () => {
  await noSession();
  const a = await openUI(env.E2E_A_URL);
  const anim = spawn(env.E2E_PROBE, ['--animate'], { env: { ...env, DISPLAY: env.E2E_B_DISPLAY }, stdio: 'ignore' });
  try {
    await sleep(300);
    await connectFromHome(a, (await state(env.E2E_B_URL)).pass);
    await toViewer(a);
    await sleep(2000);
    const seen = [];
    for (let i = 0; i < 5; i++) {
      await sleep(1000);
      const t = await a.textContent('#status');
      const m = t.match(/(\d+) fps · ([\d.]+) Mbps/);
      if (m) seen.push({ fps: Number(m[1]), mbps: Number(m[2]) });
    }
    const avg = (k) => seen.reduce((s, v) => s + v[k], 0) / Math.max(1, seen.length);
    console.log(`# e2e measurement: ${avg('fps').toFixed(1)} updates/s, ${avg('mbps').toFixed(1)} Mbps ` +
      `(a 480 x 320 region of B's 1280 x 800 screen changing; goal 12 updates/s; samples ${JSON.stringify(seen)})`);
    assert.ok(seen.length > 0, 'the status line showed no rate');
    await disconnect(a);
  } finally {
    anim.kill();
    await a.context().close();
  }
});
