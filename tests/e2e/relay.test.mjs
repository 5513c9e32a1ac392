// The whole road through the public relay with real parts: yarvo-server on
// loopback with a relay key, a program of ours with that key and phone mode
// on, and chromium playing a phone with touch on the public link
// "http://127.0.0.1:PORT/r/p/ROOM/#p=PIN". What reaches the PC is read back
// from the PC's display (xev for buttons, the probe's window for keys).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const env = process.env;
// Until the program carries its relay link, phone mode makes none.
const noLink = fs.readFileSync(path.join(here, '../../src/phone/relay.h'), 'utf8').includes('the relay comes later');
const skipServer = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;
const skip = skipServer || (noLink ? 'the program has no relay link yet' : false);
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const KEY = 'e2e-relay-key-' + process.pid;

const started = [];
let browser, display, keysLog, ui, relayBase, xevEvents = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    let got;
    try { got = await fn(); } catch (e) { got = undefined; }
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

function spawnKept(cmd, args, opts) {
  const p = spawn(cmd, args, opts);
  started.push(p);
  return p;
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawnKept('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let got = '';
    x.stdio[3].on('data', (d) => { got += d; if (got.includes('\n')) resolve(':' + got.trim()); });
    x.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
}

async function api(p, body) {
  const r = await fetch(ui.origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': ui.token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const phoneState = async () => (await api('/api/state')).phone || {};

before(async () => {
  if (skipServer) return;
  fs.mkdirSync(outDir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(env.E2E_WORK, 'x-relay-'));
  for (const d of ['home', 'data', 'config', 'cache', 'server']) fs.mkdirSync(path.join(dir, d));

  // The relay: yarvo-server with one relay key.
  const keys = path.join(dir, 'relay-keys');
  fs.writeFileSync(keys, '# the e2e PC\n' + KEY + '\n');
  const serverPort = await freePort();
  const serverOut = fs.openSync(path.join(dir, 'server.out'), 'w');
  spawnKept(env.E2E_SERVER, ['-listen', '127.0.0.1:' + serverPort, '-data', path.join(dir, 'server'), '-stun', 'off',
    '-relay-keys', keys], { stdio: ['ignore', serverOut, serverOut] });
  fs.closeSync(serverOut);
  relayBase = 'http://127.0.0.1:' + serverPort;
  await until(async () => (await fetch(relayBase + '/r/health')).ok, 'yarvo-server up');

  display = await startXvfb();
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
  const record = path.join(dir, 'url');
  const out = fs.openSync(path.join(dir, 'out'), 'w');
  spawnKept(env.E2E_YARVO, ['-direct', String(await freePort()), '-data', path.join(dir, 'data'), '-browser'], {
    env: { ...env, HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'config'),
           XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_DATA_HOME: path.join(dir, 'home', '.local', 'share'),
           DISPLAY: display, PATH: path.join(env.E2E_WORK, 'bin') + ':' + env.PATH, YARVO_E2E_RECORD: record,
           YARVO_PHONE_PORT: String(await freePort()), YARVO_RELAY: 'ws://127.0.0.1:' + serverPort + '/r/',
           YARVO_RELAY_KEY: KEY },
    stdio: ['ignore', out, out],
  });
  fs.closeSync(out);
  const link = await until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim(), 'the UI link', 20000);
  const u = new URL(link);
  ui = { link, origin: u.origin, token: u.hash.slice(1) };
  assert.deepEqual(await api('/api/phone', { on: true }), { ok: true });
  browser = await chromium.launch({
    executablePath: env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const p of started.reverse()) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await Promise.race([gone, sleep(3000)]);
    p.kill('SIGKILL');
  }
});

test('a room nobody serves answers our page at once', { skip: skipServer }, async () => {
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
  await context.addInitScript(() => { localStorage.setItem('seenhelp', '1'); });
  await page.goto(st.net.url + '#p=' + st.pin);
  await page.locator('#viewer').waitFor({ state: 'visible' });
  await until(async () => /^\d+ fps/.test(await page.textContent('#status')), 'pictures through the relay');
  await page.screenshot({ path: path.join(outDir, 'relay-phone.png') });
  assert.equal(new URL(page.url()).pathname, new URL(st.net.url).pathname, 'the page stays under the room');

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
