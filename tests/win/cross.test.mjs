// The whole session across platforms, started by cross.sh: the Linux
// program views yarvo.exe under Wine, then the other way round. Each way:
// the host's colours on the viewer's canvas, the pointer and keys on the
// host, copied text both ways, a file into the host's Downloads/Yarvo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, parts, until as untilWithin } from '../e2e/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, '../e2e/out');
const env = process.env;
const skip = !env.CROSS_W_URL ? 'needs the two instances that cross.sh starts' : false;
let browser;

before(async () => {
  if (skip) return;
  browser = await launchBrowser();
});
after(async () => { if (browser) await browser.close(); });

// Under Wine everything is slower than on Linux alone.
const until = (fn, what, ms = 20000) => untilWithin(fn, what, ms);

async function state(url) {
  const { origin, token } = parts(url);
  const r = await fetch(origin + '/api/state', { headers: { 'X-Token': token } });
  return r.json();
}

function pointer(display) {
  const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env: { ...env, DISPLAY: display } }).toString();
  const get = (k) => Number((out.match(new RegExp('^' + k + '=(\\d+)', 'm')) || [])[1]);
  return { x: get('X'), y: get('Y') };
}
function clipSet(display, text) {
  execFileSync('xclip', ['-display', display, '-selection', 'clipboard'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
}
function clipGet(display) {
  try {
    return execFileSync('xclip', ['-display', display, '-selection', 'clipboard', '-o'],
      { timeout: 2000, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch (e) {
    return '';
  }
}
async function sample(page, points) {
  return page.evaluate((pts) => {
    const ctx = document.getElementById('screen').getContext('2d');
    return pts.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, points);
}
const near = (got, want, tol = 40) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

// One direction: viewer V (its UI link and X display) onto host H.
async function session(name, v, h) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(v.url);
  await until(async () => (await page.textContent('#myId')).trim() !== '--- --- ---', 'the home page');
  await page.fill('#peerId', h.addr);
  await page.fill('#peerPass', (await state(h.url)).pass);
  await page.click('#connectBtn');
  await until(() => page.url().endsWith('/view.html'), 'the viewer page');
  await page.waitForLoadState();

  // Both probes paint their screen's quadrants red, green, blue and white.
  const want = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
  try {
    await until(async () => (await sample(page, [[320, 200], [960, 200], [320, 600], [960, 600]]))
      .every((g, i) => near(g, want[i])), `${name}: the host's colours on the canvas`, 40000);
  } catch (e) {
    await page.screenshot({ path: path.join(outDir, `cross-${name}-failed.png`) });
    throw e;
  }
  await page.screenshot({ path: path.join(outDir, `cross-${name}.png`) });

  const box = await page.locator('#screen').boundingBox();
  for (const [fx, fy] of [[0.25, 0.75], [0.8, 0.1]]) {
    await page.mouse.move(box.x + box.width * fx, box.y + box.height * fy, { steps: 3 });
    const ex = Math.round(1280 * fx), ey = Math.round(800 * fy);
    await until(() => {
      const p = pointer(h.display);
      return Math.abs(p.x - ex) <= 4 && Math.abs(p.y - ey) <= 4;
    }, `${name}: the host's pointer at ${ex},${ey}`);
  }
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await page.focus('#stage');
  await page.keyboard.type('hi5');
  await until(() => {
    const lines = fs.readFileSync(h.keys, 'utf8').split(/\r?\n/);
    return ['h', 'i', '5'].every((k) => lines.includes(k));
  }, `${name}: the keys on the host`);

  clipSet(h.display, `copied on the ${name} host ✓`);
  await until(() => clipGet(v.display) === `copied on the ${name} host ✓`, `${name}: host text at the viewer`);
  clipSet(v.display, `and at the ${name} viewer ü`);
  await until(() => clipGet(h.display) === `and at the ${name} viewer ü`, `${name}: viewer text at the host`);

  const file = `cross-${crypto.randomBytes(4).toString('hex')}-Grüße.bin`;
  const src = path.join(os.tmpdir(), file);
  const bytes = crypto.randomBytes(200000);
  fs.writeFileSync(src, bytes);
  try {
    await page.setInputFiles('#picker', src);
    const dest = path.join(h.downloads, file);
    await until(() => fs.existsSync(dest) && fs.statSync(dest).size === bytes.length, `${name}: the file on the host`);
    assert.ok(Buffer.compare(fs.readFileSync(dest), bytes) === 0, 'the received file differs');
  } finally {
    fs.rmSync(src, { force: true });
  }

  await page.click('#endBtn');
  await until(async () => !(await state(h.url)).host, `${name}: the host's session to end`);
  assert.deepEqual(errors, []);
  await context.close();
}

const W = { url: env.CROSS_W_URL, addr: env.CROSS_W_ADDR, display: env.CROSS_W_DISPLAY, keys: env.CROSS_W_KEYS,
  downloads: env.CROSS_W_DOWNLOADS };
const L = { url: env.CROSS_L_URL, addr: env.CROSS_L_ADDR, display: env.CROSS_L_DISPLAY, keys: env.CROSS_L_KEYS,
  downloads: env.CROSS_L_DOWNLOADS };

test('Linux views Windows under Wine: screen, pointer, keys, clipboard, a file', { skip, timeout: 180000 }, async () => {
  await session('windows', L, W);
});

test('Windows under Wine views Linux: screen, pointer, keys, clipboard, a file', { skip, timeout: 180000 }, async () => {
  await session('linux', W, L);
});
