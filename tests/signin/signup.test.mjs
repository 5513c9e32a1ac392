// New users of the server's own accounts, as they live it (local.sh starts
// the server without -open-signup): "yarvo-server user invite" prints a
// link, the link opened in the browser makes the account (a mistyped
// password refused with a sentence first), and the program then signs in
// with it. Then a second server with -open-signup: its sign-in page offers
// "Create an account", and the account made there signs the program in
// straight away.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loopbackContext, sleep, until, state, shot } from './lib.mjs';

const env = process.env;
const skip = !env.SIGNIN_WORK ? 'needs the server and keyring that local.sh starts' : false;
const work = env.SIGNIN_WORK || '';
const running = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const p of running) p.kill('SIGKILL');
});

// One program with data folder `name` on the relay given; its UI link and
// its sign-in start URLs are recorded, not opened.
async function startYarvo(name, relay) {
  const record = path.join(work, name + '.ui.url');
  const starts = path.join(work, name + '.signin.urls');
  const out = fs.openSync(path.join(work, name + '-1.out'), 'w');
  const e = { ...env, PATH: path.join(work, 'bin') + ':' + env.PATH, YARVO_E2E_RECORD: record,
              YARVO_SIGNIN_RECORD: starts, YARVO_RELAY: relay };
  delete e.DISPLAY;
  delete e.YARVO_SIGNIN_NOBROWSER;
  const proc = spawn(env.SIGNIN_YARVO, ['-data', path.join(work, name), '-browser'], { env: e, stdio: ['ignore', out, out] });
  running.push(proc);
  const url = await until('the UI link', () => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim());
  const u = new URL(url);
  return { url, origin: u.origin, token: u.hash.slice(1), starts };
}

async function newContext() {
  const context = await loopbackContext(browser, { width: 1180, height: 860 });
  return context;
}

// The home page's "Sign in"; the start URL the program hands the browser.
async function clickSignin(context, pc) {
  const home = await context.newPage();
  await home.goto(pc.url);
  await until('signed out', async () => { const st = await state(pc); return st.acct && !st.acct.in && st; });
  await home.locator('#signinBar [data-signin]').click();
  return until('the start URL', () => fs.existsSync(pc.starts) && fs.readFileSync(pc.starts, 'utf8').trim());
}

async function signedInAs(pc, name) {
  const s = await until('signed in', async () => { const st = await state(pc); return st.acct.in && !st.acct.busy && st; });
  assert.equal(s.acct.email, name);
}

test('an invitation link makes an account that signs the program in', { skip, timeout: 120000 }, async () => {
  browser = await launchBrowser();
  // The running server told the database its address: the link is on it.
  const link = execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'invite', '-data', env.SIGNIN_SERVER_DATA],
    { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  assert.match(link, new RegExp('^' + env.SIGNIN_SERVER + '/r/acct/signup\\?invite=[0-9a-f]{32}\\n$'));
  const invites = execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'invites', '-data', env.SIGNIN_SERVER_DATA]).toString();
  assert.match(invites, /^\d+\tmade .* UTC\tvalid until .* UTC\n$/);

  const context = await newContext();
  const tab = await context.newPage();
  await tab.goto(link.trim());
  await tab.getByRole('heading', { name: 'Create your Yarvo account' }).waitFor();
  await tab.getByText('You are invited to this Yarvo server.', { exact: false }).waitFor();
  await shot(tab, 'server-signup');

  await tab.getByLabel('User name').fill('Dora');
  await tab.getByLabel('Password', { exact: true }).fill('dora the explorer');
  await tab.getByLabel('Password again').fill('dora the exploder');
  await tab.getByRole('button', { name: 'Create account' }).click();
  await tab.getByRole('alert').filter({ hasText: 'The two passwords differ. Enter the same password twice.' }).waitFor();
  assert.equal(await tab.getByLabel('User name').inputValue(), 'dora', 'the name stays, as it is compared');
  await shot(tab, 'server-signup-error');

  await tab.getByLabel('Password', { exact: true }).fill('dora the explorer');
  await tab.getByLabel('Password again').fill('dora the explorer');
  await tab.getByRole('button', { name: 'Create account' }).click();
  await tab.getByRole('heading', { name: 'Your account is ready' }).waitFor();
  await tab.getByText('Your user name is “dora”.', { exact: false }).waitFor();
  await shot(tab, 'server-signup-ready');
  assert.equal(execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'invites', '-data', env.SIGNIN_SERVER_DATA]).toString(), '',
    'the invitation is used');
  // The link again: used up.
  const again = await context.newPage();
  const r = await again.goto(link.trim());
  assert.equal(r.status(), 400);
  await again.getByText('This invitation has expired, was already used or was withdrawn.', { exact: false }).waitFor();

  // This server has no open sign-up: no "Create an account", and the page
  // without an invitation says so.
  const pc = await startYarvo('pc-b', env.SIGNIN_RELAY);
  const startURL = await clickSignin(context, pc);
  const form = await context.newPage();
  await form.goto(startURL);
  await form.getByRole('heading', { name: 'Sign in to Yarvo' }).waitFor();
  assert.equal(await form.getByRole('link', { name: 'Create an account' }).count(), 0);
  const closed = await fetch(env.SIGNIN_SERVER + '/r/acct/signup');
  assert.equal(closed.status, 403);
  assert.match(await closed.text(), /makes new accounts only by invitation/);

  await form.getByLabel('User name').fill('dora');
  await form.getByLabel('Password').fill('dora the explorer');
  await form.getByRole('button', { name: 'Sign in' }).click();
  await form.getByText('You are signed in').waitFor();
  await signedInAs(pc, 'dora');
  await context.close();
});

test('open sign-up from the sign-in page goes on with the sign-in', { skip, timeout: 120000 }, async () => {
  const port = Number(env.SIGNIN_OPEN_PORT);
  const dir = path.join(work, 'server-open');
  fs.mkdirSync(dir, { recursive: true });
  const out = fs.openSync(path.join(work, 'server-open.out'), 'w');
  const srv = spawn(env.SIGNIN_SERVER_BIN, ['-listen', '127.0.0.1:' + port, '-data', dir, '-stun', 'off',
    '-open-signup', '-signin-finishes', '100'], { stdio: ['ignore', out, out] });
  running.push(srv);
  const base = 'http://127.0.0.1:' + port;
  await until('the open server', async () => (await fetch(base + '/r/acct/info')).ok);

  const context = await newContext();
  const pc = await startYarvo('pc-c', 'ws://127.0.0.1:' + port + '/r');
  const startURL = await clickSignin(context, pc);
  const tab = await context.newPage();
  let code = '';
  tab.on('request', (q) => {
    const m = /\/cb\?code=([0-9a-f]{48})&s=[0-9a-f]{32}$/.exec(q.url());
    if (m) code = m[1];
  });
  await tab.goto(startURL);
  await tab.getByRole('heading', { name: 'Sign in to Yarvo' }).waitFor();
  await shot(tab, 'server-signin-create');
  await tab.getByRole('link', { name: 'Create an account' }).click();
  await tab.getByRole('heading', { name: 'Create your Yarvo account' }).waitFor();
  await tab.getByText(/Yarvo then signs “.+” in with it\./).waitFor();
  await tab.getByRole('link', { name: 'Back to sign-in' }).waitFor();
  await shot(tab, 'server-signup-open');
  await tab.getByLabel('User name').fill('eve@example.org');
  await tab.getByLabel('Password', { exact: true }).fill('a long passphrase');
  await tab.getByLabel('Password again').fill('a long passphrase');
  await tab.getByRole('button', { name: 'Create account' }).click();
  await tab.getByText('You are signed in').waitFor();
  assert.match(code, /^[0-9a-f]{48}$/, 'the code reached the program');
  await signedInAs(pc, 'eve@example.org');
  const list = execFileSync(env.SIGNIN_SERVER_BIN, ['user', 'list', '-data', dir]).toString();
  assert.match(list, /^eve@example\.org\tadded /);
  await context.close();
});
