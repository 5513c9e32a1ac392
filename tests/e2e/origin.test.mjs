// Rooms on origins of their own: yarvo-server with "-room-domain
// localhost:PORT" (chromium takes any ROOM.localhost for loopback) and two
// programs of ours in phone mode, each the PC of one room. The phone page
// works on its room's origin, an older program's path link (with the PIN
// in its fragment) lands there, and one room's page cannot frame another's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, startInstance, startXvfb, stopAll, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const env = process.env;
const skip = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const KEY = 'e2e-origin-key-' + process.pid;

const started = [];
let browser, serverPort, dir;
const pcs = [];

async function api(ui, p, body) {
  const r = await fetch(ui.origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': ui.token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const phoneState = async (pc) => (await api(pc.ui, '/api/state')).phone || {};
const online = (pc) => until(async () => { const s = await phoneState(pc); return s.net && s.net.status === 'online' && s; },
  pc.name + ' online at the relay', 30000);

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  dir = fs.mkdtempSync(path.join(env.E2E_WORK, 'x-origin-'));
  fs.mkdirSync(path.join(dir, 'server'));
  const keys = path.join(dir, 'relay-keys');
  fs.writeFileSync(keys, KEY + '\n');
  serverPort = await freePort();
  const serverOut = fs.openSync(path.join(dir, 'out'), 'w');
  const srv = spawn(env.E2E_SERVER, ['-listen', '127.0.0.1:' + serverPort, '-data', path.join(dir, 'server'), '-stun', 'off',
    '-relay-keys', keys, '-room-domain', 'localhost:' + serverPort], { stdio: ['ignore', serverOut, serverOut] });
  started.push(srv);
  fs.closeSync(serverOut);
  await until(async () => (await fetch('http://127.0.0.1:' + serverPort + '/r/health')).ok, 'yarvo-server up');

  const display = await startXvfb(started);
  for (const name of ['origin-a', 'origin-b']) {
    const pc = await startInstance(started, name, await freePort(), display, {
      YARVO_PHONE_PORT: String(await freePort()), YARVO_RELAY: 'ws://127.0.0.1:' + serverPort + '/r', YARVO_RELAY_KEY: KEY });
    pc.ui = parts(pc.url);
    assert.deepEqual(await api(pc.ui, '/api/phone', { on: true }), { ok: true });
    pcs.push(pc);
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopAll(started);
});

async function loggedIn(context, url) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(url);
  await page.locator('#viewer').waitFor({ state: 'visible' });
  await until(async () => /^\d+ fps/.test(await page.textContent('#status')), 'pictures through the relay');
  return page;
}

test('each room on its own origin: the link and its QR code, the phone page, and the old path link', { skip }, async () => {
  const [a, b] = [await online(pcs[0]), await online(pcs[1])];
  const form = new RegExp('^http://([a-z2-7]{26})\\.localhost:' + serverPort + '/$');
  assert.match(a.net.url, form);
  assert.match(b.net.url, form);
  assert.notEqual(new URL(a.net.url).origin, new URL(b.net.url).origin);
  // The QR code carries the room's link with the PIN.
  const png = path.join(dir, 'qr.png');
  fs.writeFileSync(png, Buffer.from(a.net.qr.replace(/^data:image\/png;base64,/, ''), 'base64'));
  assert.equal(execFileSync('zbarimg', ['-q', '--raw', png], { encoding: 'utf8' }).trim(), a.net.url + '#p=' + a.pin);

  const context = await browser.newContext(PHONE);
  await context.addInitScript(() => { try { localStorage.setItem('seenhelp', '1'); } catch (e) { /* none */ } });
  const page = await loggedIn(context, a.net.url + '#p=' + a.pin);
  assert.equal(new URL(page.url()).origin, new URL(a.net.url).origin);
  await page.screenshot({ path: path.join(outDir, 'origin-phone.png') });
  // Nothing the page keeps in web storage is a secret.
  const stored = await page.evaluate(() => JSON.stringify([Object.keys(localStorage), Object.keys(sessionStorage)]));
  assert.equal(stored, JSON.stringify([['seenhelp'], []]));
  const sess = await until(async () => (await phoneState(pcs[0])).sess, 'the session on PC a');
  assert.equal(sess.ip, '127.0.0.1');

  // Room b's page, framed by room a's, does not load there.
  await page.evaluate((u) => {
    const f = document.createElement('iframe');
    f.src = u;
    document.body.appendChild(f);
  }, b.net.url);
  const framed = await until(() => page.frames().find((f) => f !== page.mainFrame()), 'the frame');
  // The browser puts its own error page in the frame's place.
  await until(() => framed.url().startsWith('chrome-error:'), "room b's page refused in the frame");
  const inside = await framed.evaluate(() => document.getElementById('login') !== null).catch(() => false);
  assert.equal(inside, false, "room b's page never runs inside room a's");
  await page.close();

  // An older program's link: the shared origin sends it to the room's own,
  // and the PIN in the fragment comes along.
  const old = 'http://127.0.0.1:' + serverPort + '/r/p/' + b.net.url.match(form)[1] + '/#p=' + b.pin;
  const viaOld = await loggedIn(context, old);
  assert.equal(viaOld.url(), b.net.url);
  assert.deepEqual(viaOld.errors, []);
  await context.close();
});

test("the program's home page shows the room's link", { skip }, async () => {
  const st = await online(pcs[0]);
  const context = await browser.newContext({ viewport: { width: 1180, height: 860 } });
  const home = await context.newPage();
  await home.goto(pcs[0].url);
  await home.click('[data-page="phone"]');
  await home.locator('#phonePublic').waitFor({ state: 'visible' });
  assert.equal(await home.textContent('#phonePublic'), 'Anywhere: ' + st.net.url);
  assert.equal(await home.locator('#phoneQrs img').count(), (st.urls || []).length + 1);
  await home.screenshot({ path: path.join(outDir, 'origin-home.png') });
  await context.close();
});
