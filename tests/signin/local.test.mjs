// The sign-in with the server's own accounts as a user lives it (local.sh
// starts the server with no OpenID provider and adds the user "Ann"): the
// home page's "Sign in", the server's own form, a wrong password refused
// with a sentence, the right one to the program's "You are signed in", the
// key fetched and the node online; then "user del" ends that sign-in and
// takes the PC off the network.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loopbackContext, sleep, until, state, shot } from './lib.mjs';

const env = process.env;
const skip = !env.SIGNIN_WORK ? 'needs the server and keyring that local.sh starts' : false;
const work = env.SIGNIN_WORK || '';
const data = path.join(work, 'pc-a');
const startURLs = path.join(work, 'signin.urls');
const running = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const p of running) p.kill('SIGKILL');
});

async function startYarvo() {
  const record = path.join(work, 'ui.url');
  const out = fs.openSync(path.join(work, 'pc-a-1.out'), 'w');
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

test('sign in with the server\'s own account', { skip, timeout: 180000 }, async () => {
  const info = await (await fetch(env.SIGNIN_SERVER + '/r/acct/info')).json();
  assert.deepEqual(info, { callback_value: true, local: true, oidc: [] });

  browser = await launchBrowser();
  const context = await loopbackContext(browser, { width: 1180, height: 860 });

  const pc = await startYarvo();
  const home = await context.newPage();
  await home.goto(pc.url);
  await until('signed out', async () => { const st = await state(pc); return st.acct && !st.acct.in && st; });

  await home.locator('#signinBar [data-signin]').click();
  const startURL = await until('the start URL', () => fs.existsSync(startURLs) && fs.readFileSync(startURLs, 'utf8').trim());
  assert.match(startURL, /^http:\/\/127\.0\.0\.1:\d+\/r\/acct\/google\/start\?port=\d+&ch=[0-9a-f]{64}&cb=[0-9a-f]{32}&device=/);

  // The user's browser: the server's own form, not a provider.
  const tab = await context.newPage();
  let code = '';
  tab.on('request', (r) => {
    const m = /\/cb\?code=([0-9a-f]{48})&s=[0-9a-f]{32}$/.exec(r.url());
    if (m) code = m[1];
  });
  await tab.goto(startURL);
  assert.equal(new URL(tab.url()).pathname, '/r/acct/signin', 'the form, with nothing secret in the address');
  await tab.getByRole('heading', { name: 'Sign in to Yarvo' }).waitFor();
  await tab.getByText(/Sign in to use “.+” with your account on this Yarvo server\./).waitFor();
  await shot(tab, 'server-signin');

  await tab.getByLabel('User name').fill('ann');
  await tab.getByLabel('Password').fill('not the password');
  await tab.getByRole('button', { name: 'Sign in' }).click();
  await tab.getByRole('alert').filter({ hasText: 'The user name or the password is not right. Check both and try again.' }).waitFor();
  assert.equal(await tab.getByLabel('User name').inputValue(), 'ann', 'the name stays');
  assert.equal(await tab.getByLabel('Password').inputValue(), '', 'the password does not');
  await shot(tab, 'server-signin-wrong');
  assert.equal((await state(pc)).acct.in, false);

  await tab.getByLabel('Password').fill('correct horse battery');
  await tab.getByRole('button', { name: 'Sign in' }).click();
  await tab.getByText('You are signed in').waitFor();
  await tab.getByText('Signed in to Yarvo as ann. You can close this tab and go back to Yarvo.').waitFor();
  assert.match(code, /^[0-9a-f]{48}$/, 'the code reached the program');

  const s = await until('signed in', async () => { const st = await state(pc); return st.acct.in && !st.acct.busy && st; });
  assert.equal(s.acct.email, 'ann');
  await until('the network key', () => fs.readFileSync(path.join(data, 'yarvo.log'), 'utf8').includes('account: network key received'));
  await until('Online', async () => (await state(pc)).net === 'Online');
  await home.locator('#acctEmail', { hasText: 'ann' }).waitFor();
  await shot(home, 'server-signin-account');

  // The administrator removes the user: the account's token is refused and
  // its PC leaves the network at its next call to the coordination service.
  const token = execFileSync(env.SIGNIN_PEEK, [data]).toString().trim();
  const keys = () => fetch(env.SIGNIN_SERVER + '/r/acct/keys', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal((await keys()).status, 200);
  const del = execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'del', 'ann', '-data', env.SIGNIN_SERVER_DATA]).toString();
  assert.equal(del, 'removed user ann; its PCs are signed out\n');
  const list = execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'list', '-data', env.SIGNIN_SERVER_DATA]).toString();
  assert.equal(list, '');
  assert.equal((await keys()).status, 401);
  await until('the PC off the network', async () => (await state(pc)).net !== 'Online', 60);
});

// A server with an OpenID client that keeps its own accounts too: the same
// form with the provider's button under it (the provider is not asked
// until the button is pressed).
test('the form beside OpenID', { skip, timeout: 60000 }, async () => {
  const port = Number(env.SIGNIN_BOTH_PORT);
  const dir = path.join(work, 'server-both');
  fs.mkdirSync(dir, { recursive: true });
  const out = fs.openSync(path.join(work, 'server-both.out'), 'w');
  const srv = spawn(env.SIGNIN_SERVER_BIN, ['-listen', '127.0.0.1:' + port, '-data', dir, '-stun', 'off',
    '-oidc-client-id', 'yarvo-test', '-local-accounts'], { stdio: ['ignore', out, out] });
  running.push(srv);
  const base = 'http://127.0.0.1:' + port;
  const info = await until('the second server', async () => (await fetch(base + '/r/acct/info')).json());
  assert.deepEqual(info, { callback_value: true, local: true, oidc: [{ name: 'Google' }] });
  const context = await loopbackContext(browser, { width: 1180, height: 860 });
  const tab = await context.newPage();
  await tab.goto(base + '/r/acct/google/start?port=5123&ch=' + 'c'.repeat(64) + '&device=Office+PC');
  await tab.getByRole('button', { name: 'Sign in with Google' }).waitFor();
  await tab.getByLabel('User name').waitFor();
  await shot(tab, 'server-signin-both');
  await context.close();
});
