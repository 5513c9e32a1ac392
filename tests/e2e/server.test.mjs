// The Yarvo server on the Options page, against a real yarvo-server on
// loopback: refused when nothing or no Yarvo server answers and for plain
// http:// to another host (nothing saved then), saved after the check and
// switched to without a restart (phone mode's relay link comes up at the
// new server), shown but not editable with YARVO_RELAY. The sign-in
// button's words follow the server's /r/acct/info, and a sign-in whose
// browser cannot be started offers its address to copy on the home page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, startInstance, startXvfb, stopAll, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const env = process.env;
const skip = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;
const VIEWPORT = { width: 1180, height: 860 };
const KEY = 'e2e-server-key-' + process.pid;

const started = [];
const listeners = [];
let browser, display, serverAddr;

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(env.E2E_WORK, 'x-server-'));
  fs.mkdirSync(path.join(dir, 'server'));
  const keys = path.join(dir, 'relay-keys');
  fs.writeFileSync(keys, KEY + '\n');
  const port = await freePort();
  // Named "out" so that run.sh reads it for sanitizer reports.
  const out = fs.openSync(path.join(dir, 'out'), 'w');
  started.push(spawn(env.E2E_SERVER, ['-listen', '127.0.0.1:' + port, '-data', path.join(dir, 'server'), '-stun', 'off',
    '-relay-keys', keys], { stdio: ['ignore', out, out] }));
  fs.closeSync(out);
  serverAddr = 'http://127.0.0.1:' + port;
  await until(async () => (await fetch(serverAddr + '/r/health')).ok, 'yarvo-server up');
  display = await startXvfb(started);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const l of listeners) l.close();
  await stopAll(started);
});

async function api(pc, p, body) {
  const { origin, token } = parts(pc.url);
  const r = await fetch(origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const state = (pc) => api(pc, '/api/state');
const settings = (pc) => JSON.parse(fs.readFileSync(path.join(pc.dir, 'data', 'config.json'), 'utf8'));

// A PC of the Yarvo network (not the direct test mode) that starts with the built-in server.
async function startPC(name, extra = {}) {
  return startInstance(started, name, null, display,
    { YARVO_RELAY: '', YARVO_RELAY_KEY: KEY, YARVO_PHONE_PORT: String(await freePort()), ...extra });
}

async function optionsPage(pc, context) {
  const page = await context.newPage();
  await page.goto(pc.url);
  await page.waitForSelector('body:not(.booting)');
  await page.click('.side-btn[data-page="options"]');
  return page;
}

async function save(page, address) {
  await page.fill('#serverAddr', address);
  await page.click('#serverSave');
  await page.waitForFunction(() => document.getElementById('serverSave').textContent === 'Save' &&
    (document.getElementById('serverErr').textContent !== '' || !document.getElementById('serverOk').hidden));
  return page.evaluate(() => ({ err: document.getElementById('serverErr').textContent,
                                ok: !document.getElementById('serverOk').hidden }));
}

const words = (page) => page.evaluate(() => {
  const b = document.querySelector('#signinBar [data-signin]');
  return { words: b.querySelector('[data-signin-words]').textContent, logo: !b.querySelector('[data-signin-logo]').hidden };
});

test('the server is checked before it is saved, and the PC moves to it without a restart', { skip, timeout: 90000 }, async () => {
  const pc = await startPC('server-pc');
  try {
    assert.deepEqual(await api(pc, '/api/phone', { on: true }), { ok: true });
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await optionsPage(pc, context);
    assert.equal(await page.inputValue('#serverAddr'), '');
    assert.equal(await page.getAttribute('#serverAddr', 'placeholder'), "https://relay.yarvo.net (Yarvo's own server)");
    const before = fs.readFileSync(path.join(pc.dir, 'data', 'config.json'), 'utf8');

    // Nothing listens there: refused with a sentence, nothing saved.
    const closed = 'http://127.0.0.1:' + await freePort();
    let r = await save(page, closed);
    assert.match(r.err, new RegExp('^Yarvo could not reach ' + closed.replace(/\./g, '\\.') + ' '));
    assert.equal(r.ok, false);
    await page.screenshot({ path: path.join(outDir, 'options-server-refused.png') });
    // Plain http:// to another host would carry the account's sign-in in the clear.
    r = await save(page, 'http://192.0.2.7:7480');
    assert.match(r.err, /^Use https:\/\/ for this server/);
    // Something answers, but not as a Yarvo server.
    const notYarvo = http.createServer((req, res) => { res.writeHead(404); res.end('no'); });
    listeners.push(notYarvo);
    await new Promise((ok) => notYarvo.listen(0, '127.0.0.1', ok));
    r = await save(page, 'http://127.0.0.1:' + notYarvo.address().port);
    assert.match(r.err, /answered, but not as a Yarvo server does/);
    assert.equal(fs.readFileSync(path.join(pc.dir, 'data', 'config.json'), 'utf8'), before);
    assert.equal((await state(pc)).server.address, '');

    // The real server: saved as the relay and coordination URLs.
    const pid = pc.proc.pid;
    r = await save(page, serverAddr + '/');
    assert.deepEqual(r, { err: '', ok: true });
    const cfg = settings(pc);
    assert.equal(cfg.relay_url, serverAddr.replace('http://', 'ws://') + '/r');
    assert.equal(cfg.control_url, serverAddr + '/r');
    await until(async () => (await page.inputValue('#serverAddr')) === serverAddr, 'the saved address in the field');
    const st = await state(pc);
    assert.equal(st.server.address, serverAddr);
    assert.equal(st.net, 'Signed out - sign in to go online');
    await page.screenshot({ path: path.join(outDir, 'options-server.png') });

    // Phone mode re-linked: its relay link is up at the new server, in the same process.
    const ph = await until(async () => { const p = (await state(pc)).phone; return p.net && p.net.status === 'online' && p; },
      'the relay link at the new server', 30000);
    assert.match(ph.net.url, new RegExp('^' + serverAddr.replace(/\./g, '\\.') + '/r/p/[a-z2-7]{26}/$'));
    assert.equal(pc.proc.exitCode, null);
    assert.equal(pc.proc.pid, pid);

    // Today's server answers {"callback_value":true}: it names no way, so plain "Sign in".
    assert.deepEqual(await until(async () => { const w = await words(page); return w.words === 'Sign in' && w; }, 'the words'),
      { words: 'Sign in', logo: false });
    await context.close();
  } finally {
    await pc.stop();
  }
});

// What /r/acct/info answers in its newer shape, from a listener of the
// test's own: yarvo-server does not answer "local" and "oidc" yet. With
// info null it is an older server, which has no /r/acct/info.
async function infoServer(info) {
  const s = http.createServer((req, res) => {
    const p = req.url.split('?')[0];
    if ((p === '/r/acct/info' && info) || p === '/r/health') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(p === '/r/health' ? { ok: true } : info));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  listeners.push(s);
  await new Promise((ok) => s.listen(0, '127.0.0.1', ok));
  return 'http://127.0.0.1:' + s.address().port;
}

test('the sign-in button says what the server signs in with', { skip, timeout: 60000 }, async () => {
  const pc = await startPC('server-words');
  try {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await optionsPage(pc, context);
    const cases = [
      [{ callback_value: true, local: false, oidc: [{ name: 'Google' }] }, { words: 'Sign in with Google', logo: true }],
      [{ callback_value: true, local: false, oidc: [{ name: 'Example ID' }] }, { words: 'Sign in with Example ID', logo: false }],
      [{ callback_value: true, local: true, oidc: [{ name: 'Google' }] }, { words: 'Sign in', logo: false }],
    ];
    for (const [info, want] of cases) {
      assert.deepEqual(await save(page, await infoServer(info)), { err: '', ok: true });
      await until(async () => JSON.stringify(await words(page)) === JSON.stringify(want), JSON.stringify(want));
      // The Account page's button says the same.
      assert.equal(await page.textContent('#acctOut [data-signin-words]'), want.words);
    }
    // An older server without /r/acct/info counts when its health answers, and names no way.
    assert.deepEqual(await save(page, await infoServer(null)), { err: '', ok: true });
    await until(async () => (await words(page)).words === 'Sign in', 'plain words for an older server');
    await save(page, await infoServer({ callback_value: true, local: false, oidc: [{ name: 'Google' }] }));
    await page.click('.side-btn[data-page="account"]');
    await until(async () => (await page.textContent('#acctOut [data-signin-words]')) === 'Sign in with Google', 'Google');
    await page.screenshot({ path: path.join(outDir, 'account-signin-google.png') });
    await context.close();
  } finally {
    await pc.stop();
  }
});

test('with YARVO_RELAY the page shows its server and offers no field to change it', { skip }, async () => {
  const pc = await startPC('server-env', { YARVO_RELAY: serverAddr.replace('http://', 'ws://') + '/r/' });
  try {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await optionsPage(pc, context);
    await until(async () => (await page.inputValue('#serverAddr')) === serverAddr, 'the address from YARVO_RELAY');
    assert.equal(await page.isDisabled('#serverAddr'), true);
    assert.equal(await page.isVisible('#serverSave'), false);
    assert.match(await page.textContent('#serverNote'), /^YARVO_RELAY chooses the server for this start of Yarvo: /);
    assert.deepEqual(await api(pc, '/api/server', { address: 'https://yarvo.example.com' }),
      { error: 'YARVO_RELAY chooses the Yarvo server for this start of Yarvo, so it cannot be changed here.' });
    assert.equal(settings(pc).relay_url, undefined);
    await page.screenshot({ path: path.join(outDir, 'options-server-env.png') });
    await context.close();
  } finally {
    await pc.stop();
  }
});

test('when no browser can be started the home page offers the sign-in address to copy', { skip }, async () => {
  // No xdg-open on the PATH: the program's link opener cannot start.
  const pc = await startPC('server-nobrowser', { PATH: path.join(env.E2E_WORK, 'bin') });
  try {
    assert.deepEqual(await api(pc, '/api/server', { address: serverAddr }), { ok: true });
    const context = await browser.newContext({ viewport: VIEWPORT, permissions: ['clipboard-read', 'clipboard-write'] });
    const page = await context.newPage();
    await page.goto(pc.url);
    await page.waitForSelector('body:not(.booting)');
    await page.click('#signinBar [data-signin]');
    await page.locator('#acctLink').waitFor({ state: 'visible' });
    const link = await page.inputValue('#acctLinkText');
    assert.match(link, new RegExp('^' + serverAddr.replace(/\./g, '\\.') +
      '/r/acct/google/start\\?port=\\d+&ch=[0-9a-f]{64}&cb=[0-9a-f]{32}&device=\\S+$'));
    assert.equal(await page.textContent('#acctErr'), '');
    assert.equal((await state(pc)).acct.url, link);
    await page.click('#acctLinkCopy');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    await page.screenshot({ path: path.join(outDir, 'home-signin-link.png') });
    // Cancel takes the address away with the attempt.
    await page.click('#signinCancel');
    await page.locator('#acctLink').waitFor({ state: 'hidden' });
    assert.equal((await state(pc)).acct.url, undefined);
    await context.close();
  } finally {
    await pc.stop();
  }
});

test('a browser that never brings the sign-in back: the address to copy comes after a while', { skip, timeout: 60000 }, async () => {
  // An xdg-open that starts nothing and says all went well, as one that ignores $BROWSER can.
  const bin = fs.mkdtempSync(path.join(env.E2E_WORK, 'x-silent-bin-'));
  const opened = path.join(bin, 'opened');
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >>"' + opened + '"\n');
  fs.chmodSync(path.join(bin, 'xdg-open'), 0o755);
  const pc = await startPC('server-silent', { PATH: bin + ':' + path.join(env.E2E_WORK, 'bin') + ':' + env.PATH });
  try {
    assert.deepEqual(await api(pc, '/api/server', { address: serverAddr }), { ok: true });
    assert.deepEqual(await api(pc, '/api/signin', {}), { ok: true });
    const url = await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 'the start URL handed to xdg-open');
    const st = await state(pc);
    assert.equal(st.acct.busy, true);
    assert.equal(st.acct.url, undefined, 'not at once: the browser may still come');
    const s = await until(async () => { const x = await state(pc); return x.acct.url && x; }, 'the address offered', 30000);
    assert.equal(s.acct.url, url);
    assert.equal(s.acct.busy, true);
    await api(pc, '/api/signincancel', {});
  } finally {
    await pc.stop();
  }
});
