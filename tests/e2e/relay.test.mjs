// The whole road through the public relay with real parts: yarvo-server on
// loopback with a relay key, a program of ours with that key and phone mode
// on, and chromium playing a phone with touch on the public link
// "http://127.0.0.1:PORT/r/p/ROOM/#p=PIN". What reaches the PC is read back
// from the PC's display (xev for buttons, the probe's window for keys).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, startInstance, startXvfb, stopAll, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const env = process.env;
const skip = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const KEY = 'e2e-relay-key-' + process.pid;

const started = [];
let browser, display, keysLog, ui, relayBase;
const xevEvents = [];

function spawnKept(cmd, args, opts) {
  const p = spawn(cmd, args, opts);
  started.push(p);
  return p;
}

async function api(p, body) {
  const r = await fetch(ui.origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': ui.token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const phoneState = async () => (await api('/api/state')).phone || {};

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(env.E2E_WORK, 'x-relay-'));
  fs.mkdirSync(path.join(dir, 'server'));

  // The relay: yarvo-server with one relay key.
  const keys = path.join(dir, 'relay-keys');
  fs.writeFileSync(keys, '# the e2e PC\n' + KEY + '\n');
  const serverPort = await freePort();
  // Named "out" so that run.sh reads it for sanitizer reports.
  const serverOut = fs.openSync(path.join(dir, 'out'), 'w');
  spawnKept(env.E2E_SERVER, ['-listen', '127.0.0.1:' + serverPort, '-data', path.join(dir, 'server'), '-stun', 'off',
    '-relay-keys', keys], { stdio: ['ignore', serverOut, serverOut] });
  fs.closeSync(serverOut);
  relayBase = 'http://127.0.0.1:' + serverPort;
  await until(async () => (await fetch(relayBase + '/r/health')).ok, 'yarvo-server up');

  display = await startXvfb(started);
  keysLog = path.join(dir, 'keys.log');
  fs.writeFileSync(keysLog, '');
  const probe = spawnKept(env.E2E_PROBE, ['--keys', keysLog], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve) => probe.stdout.once('data', resolve));
  const xev = spawnKept('stdbuf', ['-oL', 'xev', '-root', '-event', 'button'],
    { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  let xbuf = '';
  xev.stdout.on('data', (d) => {
    xbuf += d;
    const re = /ButtonPress event[^]*?button (\d+)/g;
    let m, used = 0;
    while ((m = re.exec(xbuf))) { xevEvents.push(+m[1]); used = re.lastIndex; }
    xbuf = xbuf.slice(used);
  });

  // The PC, dialling the relay with a trailing "/" on its base URL.
  const pc = await startInstance(started, 'relay-pc', await freePort(), display, {
    YARVO_PHONE_PORT: String(await freePort()), YARVO_RELAY: 'ws://127.0.0.1:' + serverPort + '/r/', YARVO_RELAY_KEY: KEY });
  ui = parts(pc.url);
  assert.deepEqual(await api('/api/phone', { on: true }), { ok: true });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopAll(started);
});

test('a room nobody serves answers our page at once', { skip }, async () => {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  const res = await page.goto(relayBase + '/r/p/aaaaaaaaaaaaaaaaaaaaaaaaaa/#p=123456');
  assert.equal(res.status(), 503);
  assert.match(await page.textContent('body'), /This PC is not reachable right now\./);
  await page.screenshot({ path: path.join(outDir, 'relay-unreachable.png') });
  // Without its slash the room's link is sent to the one with it.
  const bare = await fetch(relayBase + '/r/p/aaaaaaaaaaaaaaaaaaaaaaaaaa', { redirect: 'manual' });
  assert.ok([301, 308].includes(bare.status));
  assert.equal(bare.headers.get('location'), '/r/p/aaaaaaaaaaaaaaaaaaaaaaaaaa/');
  await context.close();
});

test('the public link: login, the screen, a tap and typing reach the PC, which sees the address the relay gave', { skip }, async () => {
  const st = await until(async () => { const s = await phoneState(); return s.net && s.net.status === 'online' && s; },
    'the PC online at the relay', 30000);
  assert.match(st.net.url, new RegExp('^http://127\\.0\\.0\\.1:\\d+/r/p/[a-z2-7]{26}/$'));
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await context.addInitScript(() => { try { localStorage.setItem('seenhelp', '1'); } catch (e) { /* an error page */ } });
  await page.goto(st.net.url + '#p=' + st.pin);
  await page.locator('#viewer').waitFor({ state: 'visible' });
  await until(async () => /^\d+ fps/.test(await page.textContent('#status')), 'pictures through the relay');
  await page.screenshot({ path: path.join(outDir, 'relay-phone.png') });
  assert.equal(new URL(page.url()).pathname, new URL(st.net.url).pathname, 'the page stays under the room');
  // Every room shares this origin: a page of one (here the room itself)
  // cannot frame another's page.
  await page.evaluate((u) => {
    const f = document.createElement('iframe');
    f.src = u;
    f.style.display = 'none';
    document.body.appendChild(f);
  }, st.net.url);
  const framed = await until(() => page.frames().find((f) => f !== page.mainFrame()), 'the frame');
  await until(() => framed.url().startsWith('chrome-error:'), 'the room refused in a frame');

  const sess = await until(async () => (await phoneState()).sess, 'the session on the PC');
  assert.equal(sess.ip, '127.0.0.1', 'the address the relay reported, not "relay"');

  const before = xevEvents.length;
  const box = await page.locator('#screen').boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  await until(() => xevEvents.length > before, 'a click on the PC');
  assert.equal(xevEvents[before], 1);

  fs.writeFileSync(keysLog, '');
  await page.tap('#kbBtn');
  await page.keyboard.type('hi');
  const keys = () => fs.readFileSync(keysLog, 'utf8').split('\n').filter((l) => l && !l.startsWith('with '));
  await until(() => keys().length >= 2, 'the keys on the PC');
  assert.deepEqual(keys(), ['h', 'i']);
  assert.deepEqual(errors, []);
  await context.close();
});
