// The whole sign-in as a user lives it, against the real server and a real
// OpenID provider (started by run.sh): the home page's "Sign in", the
// provider's own login and consent pages, the program's callback and its
// page, the Account section, the key fetch, a restart that stays signed in
// (the keyring holds the token's key), "Sign out" revoking the token on the
// server, and a start with a revoked token. No file anywhere holds a
// secret in the clear. Then the page's own buttons: a second sign-in
// replaces the first, Cancel ends it without an error; and with
// YARVO_SIGNIN_NOBROWSER the start URL is logged, not opened. Junk callbacks
// from a web page that found the port use up nothing of the real sign-in;
// against an older server (no /r/acct/info) the program keeps its five tries.
// The server chosen on the Options page instead of YARVO_RELAY: signed in
// and online there, then another server signs the PC out of it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser, loopbackContext, sleep, until, state, shot } from './lib.mjs';

const env = process.env;
const skip = !env.SIGNIN_WORK ? 'needs the provider, server and keyring that run.sh starts' : false;
const work = env.SIGNIN_WORK || '';
const data = path.join(work, 'pc-a');
const startURLs = path.join(work, 'signin.urls');
const running = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const p of running) p.kill('SIGKILL');
});

let runs = 0;
async function startYarvo(extra = {}, dataDir = data) {
  const n = ++runs;
  const record = path.join(work, `ui-${n}.url`);
  const out = fs.openSync(path.join(work, `pc-a-${n}.out`), 'w');
  const e = { ...env, PATH: path.join(work, 'bin') + ':' + env.PATH, YARVO_E2E_RECORD: record,
              YARVO_SIGNIN_RECORD: startURLs, YARVO_RELAY: env.SIGNIN_RELAY };
  delete e.DISPLAY;
  delete e.YARVO_SIGNIN_NOBROWSER;
  Object.assign(e, extra);
  const proc = spawn(env.SIGNIN_YARVO, ['-data', dataDir, '-browser'], { env: e, stdio: ['ignore', out, out] });
  running.push(proc);
  const url = await until('the UI link', () => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim());
  const u = new URL(url);
  return { proc, url, origin: u.origin, token: u.hash.slice(1) };
}

async function stopYarvo(pc) {
  const gone = new Promise((r) => pc.proc.once('exit', r));
  pc.proc.kill('SIGTERM');
  await gone;
  running.splice(running.indexOf(pc.proc), 1);
}

// Every file under the folders, as text.
function filesUnder(...dirs) {
  const out = [];
  const walk = (d) => {
    for (const f of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, f.name);
      if (f.isDirectory()) walk(p);
      else if (f.isFile()) out.push([p, fs.readFileSync(p).toString('latin1')]);
    }
  };
  for (const d of dirs) if (fs.existsSync(d)) walk(d);
  return out;
}

function assertNoSecrets(secrets) {
  const files = [...filesUnder(data, env.SIGNIN_SERVER_DATA),
                 ...fs.readdirSync(work).filter((f) => f.endsWith('.out') || f.endsWith('.err'))
                   .map((f) => [path.join(work, f), fs.readFileSync(path.join(work, f), 'latin1')])];
  assert.ok(files.length > 3, 'the folders to search are there');
  for (const [file, text] of files) {
    for (const [name, value] of Object.entries(secrets)) {
      if (value) assert.ok(!text.includes(value), `${name} in the clear in ${file}`);
    }
  }
  // The program's own files hold no code, verifier, token or network key
  // (48 or 64 lowercase hex characters) at all, whatever their value.
  // The overlay node's own key and node token are the exception: they are
  // its identity, kept in "net" by design (the values above are still
  // searched for there).
  for (const [file, text] of filesUnder(data)) {
    if (file.startsWith(path.join(data, 'net') + path.sep)) continue;
    assert.doesNotMatch(text, /[0-9a-f]{48}/, `a secret-like value in ${file}`);
  }
}

test('sign in through the provider, stay signed in, sign out', { skip, timeout: 180000 }, async () => {
  browser = await launchBrowser();
  const context = await loopbackContext(browser, { width: 1180, height: 860 });

  let pc = await startYarvo();
  const home = await context.newPage();
  await home.goto(pc.url);
  let s = await until('the account state', async () => { const st = await state(pc); return st.acct && st; });
  assert.equal(s.acct.need, true);
  assert.equal(s.acct.in, false);
  assert.equal(s.net, 'Signed out - sign in to go online');

  // "Sign in" on the home page: the program opens its start URL in the user's browser.
  await home.locator('#signinBar [data-signin]').click();
  const startURL = await until('the start URL', () => fs.existsSync(startURLs) && fs.readFileSync(startURLs, 'utf8').trim());
  const started = /^http:\/\/127\.0\.0\.1:\d+\/r\/acct\/google\/start\?port=(\d+)&ch=[0-9a-f]{64}&cb=([0-9a-f]{32})&device=/
    .exec(startURL);
  assert.ok(started, startURL);
  const [, cbPort, cbValue] = started;
  await until('busy', async () => (await state(pc)).acct.busy === true);
  await home.locator('#acctBusy').waitFor({ state: 'visible' });

  // A web page that found the port sends well-formed junk callbacks, more
  // than the five tries an attempt has: each is refused before it counts.
  for (let i = 0; i < 6; i++) {
    const junk = i.toString(16).repeat(48);
    assert.equal(await callback(Number(cbPort), '127.0.0.1:' + cbPort, junk), 403);
    assert.equal(await callback(Number(cbPort), '127.0.0.1:' + cbPort, junk, '0'.repeat(32)), 403);
  }

  const tab = await context.newPage();
  let code = '', back = '';
  tab.on('request', (r) => {
    const m = /\/cb\?code=([0-9a-f]{48})&s=([0-9a-f]{32})$/.exec(r.url());
    if (m) [, code, back] = m;
  });
  await tab.goto(startURL);
  await tab.locator('input[name=login]').fill('ann');
  await tab.locator('input[name=password]').fill('anything');
  await tab.locator('button[type=submit]').click();
  await tab.locator('button[type=submit]', { hasText: 'Continue' }).click();
  await tab.getByText('You are signed in').waitFor();
  await tab.getByText('Signed in to Yarvo as ann@example.com. You can close this tab and go back to Yarvo.').waitFor();
  assert.match(code, /^[0-9a-f]{48}$/, 'the code reached the program');
  assert.equal(back, cbValue, 'the server handed the value back');
  assert.equal(new URL(tab.url()).pathname + new URL(tab.url()).search, '/', 'the code left the address bar');
  await shot(tab, 'signin-done');

  s = await until('signed in', async () => { const st = await state(pc); return st.acct.in && !st.acct.busy && st; });
  assert.equal(s.acct.email, 'ann@example.com');
  assert.equal(s.acct.name, 'User ann');
  assert.equal(s.acct.err, '');
  await home.locator('#acctEmail', { hasText: 'ann@example.com' }).waitFor();
  await until('the network key', () => fs.readFileSync(path.join(data, 'yarvo.log'), 'utf8').includes('account: network key received'));
  // The key brings the node up on the same server's coordination service.
  await until('Online', async () => (await state(pc)).net === 'Online');
  await shot(home, 'signin-account');

  const token = execFileSync(env.SIGNIN_PEEK, [data]).toString().trim();
  assert.equal(token.length, 64);
  const keys = await fetch(env.SIGNIN_SERVER + '/r/acct/keys', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal(keys.status, 200);
  const authKey = (await keys.json()).auth_key;
  assertNoSecrets({ token, code, 'client secret': env.SIGNIN_SECRET, 'network key': authKey });

  // A restart: still signed in, the token read back through the keyring.
  await stopYarvo(pc);
  const signedInConfig = fs.readFileSync(path.join(data, 'config.json'));
  pc = await startYarvo();
  s = await until('signed in after the restart', async () => { const st = await state(pc); return st.acct.in && st; });
  assert.equal(s.acct.email, 'ann@example.com');

  // "Sign out": the program forgets the account and the server revokes the token.
  await home.goto(pc.url);
  await home.locator('[data-page=account]').click();
  await home.locator('#signout').click();
  s = await until('signed out', async () => {
    const st = await state(pc);
    return !st.acct.in && st.net === 'Signed out - sign in to go online' && st;
  });
  assert.equal(s.acct.err, '');
  await home.locator('#acctOut').waitFor({ state: 'visible' });
  await until('the token revoked', async () => (await fetch(env.SIGNIN_SERVER + '/r/acct/keys', {
    headers: { Authorization: 'Bearer ' + token } })).status === 401);
  assert.ok(!fs.readFileSync(path.join(data, 'config.json'), 'utf8').includes('acct_'));

  // A start with the revoked token: keys answers 401 and the account is forgotten.
  await stopYarvo(pc);
  fs.writeFileSync(path.join(data, 'config.json'), signedInConfig);
  pc = await startYarvo();
  s = await until('the ended sign-in', async () => {
    const st = await state(pc);
    return st.acct.err && st.net === 'Signed out - sign in to go online' && st;
  });
  assert.equal(s.acct.err, 'Your sign-in ended. Sign in again.');
  assert.equal(s.acct.in, false);
  await home.goto(pc.url);
  await home.locator('[data-page=account]').click();
  await home.locator('#acctErr', { hasText: 'Your sign-in ended. Sign in again.' }).waitFor();
  await shot(home, 'signin-ended');
  await until('the settings cleared', () => !fs.readFileSync(path.join(data, 'config.json'), 'utf8').includes('acct_'));
  await stopYarvo(pc);

  assertNoSecrets({ token, code, 'client secret': env.SIGNIN_SECRET, 'network key': authKey });
});

// A GET to the callback with the Host header as given (fetch would not let
// the test choose it).
function callback(port, host, code, s) {
  const target = '/cb?code=' + code + (s === undefined ? '' : '&s=' + s);
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, headers: { Host: host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
  });
}

function lastStartPort() {
  const lines = fs.readFileSync(startURLs, 'utf8').trim().split('\n');
  return Number(/port=(\d+)/.exec(lines[lines.length - 1])[1]);
}

test('the page\'s second sign-in replaces the first, and Cancel leaves no error', { skip, timeout: 120000 }, async () => {
  const pc = await startYarvo();
  const context = await browser.newContext();
  const home = await context.newPage();
  await home.goto(pc.url);
  const before = fs.existsSync(startURLs) ? fs.readFileSync(startURLs, 'utf8').split('\n').length : 0;
  await home.locator('#signinBar [data-signin]').click();
  await until('a start URL', () => fs.readFileSync(startURLs, 'utf8').split('\n').length > before);
  const first = lastStartPort();
  await home.locator('#acctBusy [data-signin]').click();  // "Open the browser again"
  await until('a second start URL', () => lastStartPort() !== first);
  const second = lastStartPort();
  await until('the first callback server closed', async () => (await callback(first, '127.0.0.1:' + first, 'a'.repeat(48))) === 0);
  // The loopback by name, or a malformed code: refused.
  assert.equal(await callback(second, 'localhost:' + second, 'a'.repeat(48)), 403);
  assert.equal(await callback(second, '127.0.0.1:' + second, 'A'.repeat(48)), 403);
  let s = await state(pc);
  assert.equal(s.acct.busy, true);
  assert.equal(s.acct.err, '');

  await home.locator('#signinCancel').click();
  s = await until('not busy', async () => { const st = await state(pc); return !st.acct.busy && st; });
  assert.equal(s.acct.err, '');
  await home.locator('#acctOut').waitFor({ state: 'visible' });
  await until('the second callback server closed', async () => (await callback(second, '127.0.0.1:' + second, 'a'.repeat(48))) === 0);
  await stopYarvo(pc);
  await context.close();
});

test('with YARVO_SIGNIN_NOBROWSER the start URL goes to the log instead of a browser', { skip, timeout: 60000 }, async () => {
  const pc = await startYarvo({ YARVO_SIGNIN_NOBROWSER: '1' });
  const opened = fs.readFileSync(startURLs, 'utf8');
  const r = await fetch(pc.origin + '/api/signin', { method: 'POST', headers: { 'X-Token': pc.token }, body: '{}' });
  assert.deepEqual(await r.json(), { ok: true });
  const line = await until('the logged start URL',
    () => /signin url (http:\/\/127\.0\.0\.1:\d+\/r\/acct\/google\/start\?port=\d+&ch=[0-9a-f]{64}&cb=[0-9a-f]{32}&device=\S+)/
      .exec(fs.readFileSync(path.join(data, 'yarvo.log'), 'utf8')));
  const start = await fetch(line[1], { redirect: 'manual' });
  assert.equal(start.status, 302, 'the server takes the logged URL as a start');
  assert.equal(fs.readFileSync(startURLs, 'utf8'), opened, 'no browser was asked to open it');
  await fetch(pc.origin + '/api/signincancel', { method: 'POST', headers: { 'X-Token': pc.token }, body: '{}' });
  await stopYarvo(pc);
});

// An older server: the same real server behind a front that has no
// /r/acct/info. The program signs in as before, without a value, and an
// attempt takes five callbacks that reach the server, then no more.
test('against an older server the program keeps five tries', { skip, timeout: 60000 }, async () => {
  const upstream = new URL(env.SIGNIN_SERVER);
  const old = http.createServer((req, res) => {
    if (req.url.split('?')[0] === '/r/acct/info') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"There is nothing at this address."}');
      return;
    }
    const up = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method,
                              headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => old.listen(0, '127.0.0.1', r));
  try {
    const oldPort = old.address().port;
    const pc = await startYarvo({ YARVO_SIGNIN_NOBROWSER: '1', YARVO_RELAY: `ws://127.0.0.1:${oldPort}/r` });
    const r = await fetch(pc.origin + '/api/signin', { method: 'POST', headers: { 'X-Token': pc.token }, body: '{}' });
    assert.deepEqual(await r.json(), { ok: true });
    const line = await until('the logged start URL', () => {
      const all = [...fs.readFileSync(path.join(data, 'yarvo.log'), 'utf8')
        .matchAll(/signin url (http:\/\/127\.0\.0\.1:(\d+)\/r\/acct\/google\/start\?port=(\d+)&ch=[0-9a-f]{64}&device=\S+)/g)];
      return all.find((m) => Number(m[2]) === oldPort);
    });
    const port = Number(line[3]);
    // Each reaches the server, which knows no such code: a failure page, and a try spent.
    for (let i = 0; i < 5; i++) assert.equal(await callback(port, '127.0.0.1:' + port, 'c'.repeat(48)), 200, `try ${i + 1}`);
    assert.equal(await callback(port, '127.0.0.1:' + port, 'c'.repeat(48)), 403, 'the sixth');
    const s = await state(pc);
    assert.equal(s.acct.busy, true);
    await fetch(pc.origin + '/api/signincancel', { method: 'POST', headers: { 'X-Token': pc.token }, body: '{}' });
    await stopYarvo(pc);
  } finally {
    old.close();
  }
});

// The same real server behind a second address: to the program, another server.
async function front() {
  const upstream = new URL(env.SIGNIN_SERVER);
  const f = http.createServer((req, res) => {
    const up = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method,
                              headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => f.listen(0, '127.0.0.1', r));
  return f;
}

test('the server chosen on the Options page: signed in and online there, signed out by another', { skip, timeout: 120000 }, async () => {
  const dir = path.join(work, 'pc-options');
  const pc = await startYarvo({ YARVO_RELAY: '' }, dir);
  const context = await loopbackContext(browser, { width: 1180, height: 860 });
  const other = await front();
  try {
    const home = await context.newPage();
    await home.goto(pc.url);
    await home.locator('[data-page=options]').click();
    await home.locator('#serverAddr').fill(env.SIGNIN_SERVER);
    await home.locator('#serverSave').click();
    await home.locator('#serverOk').waitFor({ state: 'visible' });
    const cfg = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    assert.equal(cfg.relay_url, env.SIGNIN_RELAY);
    assert.equal(cfg.control_url, env.SIGNIN_SERVER + '/r');

    const before = fs.existsSync(startURLs) ? fs.readFileSync(startURLs, 'utf8').trim().split('\n').length : 0;
    await home.locator('#signinBar [data-signin]').click();
    const startURL = await until('the start URL', () => {
      const lines = fs.readFileSync(startURLs, 'utf8').trim().split('\n');
      return lines.length > before && lines[lines.length - 1];
    });
    assert.ok(startURL.startsWith(env.SIGNIN_SERVER + '/r/acct/google/start?'), startURL);
    const tab = await context.newPage();
    await tab.goto(startURL);
    await tab.locator('input[name=login]').fill('bea');
    await tab.locator('input[name=password]').fill('anything');
    await tab.locator('button[type=submit]').click();
    await tab.locator('button[type=submit]', { hasText: 'Continue' }).click();
    await tab.getByText('You are signed in').waitFor();
    // The key brings the node up on the chosen server's coordination service.
    await until('Online', async () => { const st = await state(pc); return st.acct.in && st.net === 'Online'; });
    await tab.close();
    await home.bringToFront();
    await home.locator('#acctIn').waitFor({ state: 'visible' });
    const token = execFileSync(env.SIGNIN_PEEK, [dir]).toString().trim();
    assert.equal(token.length, 64);

    // Another server: signed out of this one at once, without a restart, and the token given back.
    const otherAddr = 'http://127.0.0.1:' + other.address().port;
    const pid = pc.proc.pid;
    assert.deepEqual(await (await fetch(pc.origin + '/api/server', { method: 'POST', headers: { 'X-Token': pc.token },
      body: JSON.stringify({ address: otherAddr }) })).json(), { ok: true });
    const s = await until('signed out', async () => {
      const st = await state(pc);
      return !st.acct.in && st.net === 'Signed out - sign in to go online' && st;
    });
    assert.equal(s.server.address, otherAddr);
    assert.equal(s.acct.err, '');
    assert.equal(pc.proc.pid, pid);
    assert.equal(pc.proc.exitCode, null);
    await until('the token revoked', async () => (await fetch(env.SIGNIN_SERVER + '/r/acct/keys', {
      headers: { Authorization: 'Bearer ' + token } })).status === 401);
    assert.ok(!fs.readFileSync(path.join(dir, 'config.json'), 'utf8').includes('acct_'));
    await home.locator('#acctOut').waitFor({ state: 'visible' });
    await shot(home, 'signin-options-server');
  } finally {
    other.close();
    await context.close();
    await stopYarvo(pc);
  }
});

