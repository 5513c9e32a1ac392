// One-time codes with the server's own accounts, as a user lives them
// (local.sh starts the server; this test adds the user "Bea"): from the
// sign-in page's "Manage your account" to the account page, one-time codes
// turned on there (the test reads the key off the page and computes the
// codes an authenticator app would), the program's sign-in with a code to
// "You are signed in", then "Sign out everywhere" ends the program's
// sign-in, which it finds at its next start.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loopbackContext, sleep, until, state, shot } from './lib.mjs';

const env = process.env;
const skip = !env.SIGNIN_WORK ? 'needs the server and keyring that local.sh starts' : false;
const work = env.SIGNIN_WORK || '';
const data = path.join(work, 'pc-totp');
const startURLs = path.join(work, 'totp-signin.urls');
const running = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const p of running) p.kill('SIGKILL');
});

// RFC 4648 base32 and RFC 6238 with its defaults, as the apps compute it.
function base32(text) {
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.replace(/[\s=]/g, '').toUpperCase()) bits += abc.indexOf(c).toString(2).padStart(5, '0');
  const out = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) out.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(out);
}
function totp(seed, step) {
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const h = crypto.createHmac('sha1', seed).update(msg).digest();
  const o = h[h.length - 1] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}
const stepNow = () => Math.floor(Date.now() / 1000 / 30);

let runs = 0;
async function startYarvo() {
  const record = path.join(work, 'totp-ui.url');
  fs.rmSync(record, { force: true });
  const out = fs.openSync(path.join(work, 'pc-totp-' + (++runs) + '.out'), 'w');
  const e = { ...env, PATH: path.join(work, 'bin') + ':' + env.PATH, YARVO_E2E_RECORD: record,
              YARVO_SIGNIN_RECORD: startURLs, YARVO_RELAY: env.SIGNIN_RELAY };
  delete e.DISPLAY;
  delete e.YARVO_SIGNIN_NOBROWSER;
  const proc = spawn(env.SIGNIN_YARVO, ['-data', data, '-browser'], { env: e, stdio: ['ignore', out, out] });
  running.push(proc);
  const url = await until('the UI link', () => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim());
  const u = new URL(url);
  return { proc, url, origin: u.origin, token: u.hash.slice(1) };
}

test('one-time codes from the account page', { skip, timeout: 180000 }, async () => {
  execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'add', 'Bea', '-password-stdin', '-data', env.SIGNIN_SERVER_DATA],
    { input: 'bea has a long password\n' });
  browser = await launchBrowser();
  const context = await loopbackContext(browser, { width: 900, height: 860 });

  let pc = await startYarvo();
  const home = await context.newPage();
  await home.goto(pc.url);
  await until('signed out', async () => { const st = await state(pc); return st.acct && !st.acct.in && st; });
  await home.locator('#signinBar [data-signin]').click();
  const startURL = await until('the start URL', () => fs.existsSync(startURLs) && fs.readFileSync(startURLs, 'utf8').trim());

  // The sign-in page leads to the account page, which signs in itself.
  const tab = await context.newPage();
  await tab.goto(startURL);
  await tab.getByRole('link', { name: 'Manage your account' }).click();
  await tab.getByRole('heading', { name: 'Your Yarvo account' }).waitFor();
  await tab.getByLabel('User name').fill('bea');
  await tab.getByLabel('Password').fill('bea has a long password');
  await tab.getByRole('button', { name: 'Sign in' }).click();
  await tab.getByText('Signed in as bea').waitFor();
  await shot(tab, 'account-page', true);

  await tab.getByRole('button', { name: 'Turn on one-time codes' }).click();
  await tab.getByRole('heading', { name: 'Set up one-time codes' }).waitFor();
  const qr = tab.getByRole('img', { name: 'QR code of the set-up link' });
  await qr.waitFor();
  assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth === 220), 'the QR code shows (img-src data:)');
  const seed = base32(await tab.locator('#secret').innerText());
  assert.equal(seed.length, 20);
  await shot(tab, 'account-totp-setup', true);
  const first = stepNow();
  await tab.getByLabel('Code from the app').fill(totp(seed, first));
  await tab.getByRole('button', { name: 'Turn on' }).click();
  await tab.getByText('One-time codes are on.').waitFor();
  const codes = await tab.locator('#codes li').allInnerTexts();
  assert.equal(codes.length, 10);
  await shot(tab, 'account-recovery-codes', true);

  // The program's sign-in: the password, then the code of the next step
  // (the first one is spent).
  let code = '';
  tab.on('request', (r) => {
    const m = /\/cb\?code=([0-9a-f]{48})&s=[0-9a-f]{32}$/.exec(r.url());
    if (m) code = m[1];
  });
  await tab.goto(startURL);
  await tab.getByLabel('User name').fill('bea');
  await tab.getByLabel('Password').fill('bea has a long password');
  await tab.getByRole('button', { name: 'Sign in' }).click();
  await tab.getByRole('heading', { name: 'Enter your code' }).waitFor();
  await shot(tab, 'server-signin-code', true);
  await tab.getByLabel('Code').fill(totp(seed, first));
  await tab.getByRole('button', { name: 'Go on' }).click();
  await tab.getByRole('alert').filter({ hasText: 'That code is not right or was used already.' }).waitFor();
  await tab.getByLabel('Code').fill(totp(seed, Math.max(first, stepNow()) + 1));
  await tab.getByRole('button', { name: 'Go on' }).click();
  await tab.getByText('You are signed in').waitFor();
  assert.match(code, /^[0-9a-f]{48}$/);
  await until('signed in', async () => { const st = await state(pc); return st.acct.in && !st.acct.busy && st.acct.email === 'bea' && st; });
  const token = execFileSync(env.SIGNIN_PEEK, [data]).toString().trim();
  const keys = () => fetch(env.SIGNIN_SERVER + '/r/acct/keys', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal((await keys()).status, 200);

  // Sign out everywhere, from the account page (still signed in there).
  await tab.goto(env.SIGNIN_SERVER + '/r/acct/account');
  await tab.getByText('On. 10 of 10 recovery codes left.').waitFor();
  await tab.getByRole('button', { name: 'Sign out everywhere' }).click();
  await tab.getByText('Signed out everywhere').waitFor();
  assert.equal((await keys()).status, 401);
  // The program learns it from the service at its next call with the
  // token: here its next start.
  pc.proc.kill('SIGTERM');
  await until('the program ended', () => pc.proc.exitCode !== null || pc.proc.signalCode !== null);
  pc = await startYarvo();
  const again = await context.newPage();
  await again.goto(pc.url);
  const out = await until('signed out', async () => { const st = await state(pc); return st.acct && !st.acct.in && st.acct.err && st; });
  assert.equal(out.acct.err, 'Your sign-in ended. Sign in again.');
  await again.locator('#signinBar [data-signin]').waitFor();
});
