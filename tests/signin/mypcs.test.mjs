// "My PCs" with real parts (the provider, yarvo-server and the keyring that
// run.sh starts): two programs signed in as ann and one as bob (logins of
// their own, as the other sign-in tests share the server). Ann's home
// page lists her other PC (never bob's) with its name, ID, system and dot;
// a click fills the connect box and nothing more; a new name, given in the
// settings file, shows in the list after that PC's next start, and one
// given on its Options page at the list's next refresh; "Remove"
// (with its confirm) takes an offline PC off the account, and when it next
// starts it is signed out with a sentence and stays off the list.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, loopbackContext, sleep, until, shot } from './lib.mjs';

const env = process.env;
const skip = !env.SIGNIN_WORK ? 'needs the provider, server and keyring that run.sh starts' : false;
const work = env.SIGNIN_WORK || '';
const running = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const p of running) p.kill('SIGKILL');
});

const fmtID = (id) => id.slice(0, 3) + ' ' + id.slice(3, 6) + ' ' + id.slice(6);

let runs = 0;
// A program with its own data folder; name: its name setting, written
// into its settings before it starts (as a user edits it).
async function startPC(label, name) {
  const n = ++runs;
  const data = path.join(work, 'pcs-' + label);
  fs.mkdirSync(data, { recursive: true });
  const cfgFile = path.join(data, 'config.json');
  const cfg = fs.existsSync(cfgFile) ? JSON.parse(fs.readFileSync(cfgFile, 'utf8')) : {};
  cfg.name = name;
  fs.writeFileSync(cfgFile, JSON.stringify(cfg));
  const record = path.join(work, `pcs-ui-${n}.url`);
  const starts = path.join(work, `pcs-${label}.urls`);
  const out = fs.openSync(path.join(work, `pc-pcs-${label}-${n}.out`), 'w');
  const e = { ...env, PATH: path.join(work, 'bin') + ':' + env.PATH, YARVO_E2E_RECORD: record,
              YARVO_SIGNIN_RECORD: starts, YARVO_RELAY: env.SIGNIN_RELAY };
  delete e.DISPLAY;
  delete e.YARVO_SIGNIN_NOBROWSER;
  const proc = spawn(env.SIGNIN_YARVO, ['-data', data, '-browser'], { env: e, stdio: ['ignore', out, out] });
  running.push(proc);
  const url = await until(label + "'s UI link", () => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim());
  const u = new URL(url);
  return { label, data, starts, proc, url, origin: u.origin, token: u.hash.slice(1) };
}

async function stopPC(pc) {
  const gone = new Promise((r) => pc.proc.once('exit', r));
  pc.proc.kill('SIGTERM');
  await gone;
  running.splice(running.indexOf(pc.proc), 1);
}

async function call(pc, p, body) {
  const r = await fetch(pc.origin + p, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Token': pc.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const state = (pc) => call(pc, '/api/state');

// The program's own sign-in, the provider's pages filled in a tab of a
// browser of its own (the provider remembers a login in its cookies).
async function signIn(pc, login) {
  fs.rmSync(pc.starts, { force: true });
  await call(pc, '/api/signin', {});
  const startURL = await until('the start URL', () => fs.existsSync(pc.starts) && fs.readFileSync(pc.starts, 'utf8').trim());
  const context = await loopbackContext(browser);
  const tab = await context.newPage();
  await tab.goto(startURL);
  await tab.locator('input[name=login]').fill(login);
  await tab.locator('input[name=password]').fill('anything');
  await tab.locator('button[type=submit]').click();
  await tab.locator('button[type=submit]', { hasText: 'Continue' }).click();
  await tab.getByText('You are signed in').waitFor();
  await context.close();
  await until(pc.label + ' Online', async () => (await state(pc)).net === 'Online', 60);
  return (await state(pc)).id;
}

// The rows the page shows now, after asking for a fresh list; at most one
// ask a second, within the server's allowance of lists per PC.
let lastAsk = 0;
async function rows(page) {
  await sleep(Math.max(0, lastAsk + 1100 - Date.now()));
  lastAsk = Date.now();
  await page.evaluate(() => window.loadMyPCs());
  return page.locator('#myPCsList .mypc').evaluateAll((els) => els.map((e) => ({ id: e.dataset.id, text: e.textContent })));
}

test('My PCs: the account\'s own PCs, a click fills the ID, a rename shows, a removal keeps the PC out',
  { skip, timeout: 300000 }, async () => {
    browser = await launchBrowser();
    const context = await loopbackContext(browser, { width: 1280, height: 800 });

    let a = await startPC('a', 'Office PC');
    let b = await startPC('b', 'Ann\'s laptop');
    const c = await startPC('c', 'Bob\'s PC');
    const idA = await signIn(a, 'pcs-ann');
    const idB = await signIn(b, 'pcs-ann');
    const idC = await signIn(c, 'pcs-bob');

    const home = await context.newPage();
    await home.goto(a.url);
    await home.locator('#myPCsBox').waitFor({ state: 'visible' });
    let list = await until('B in A\'s list', async () => { const r = await rows(home); return r.length && r; });
    assert.deepEqual(list.map((r) => r.id), [idB], 'only ann\'s other PC: not A itself, never bob\'s ' + idC);
    assert.match(list[0].text, /Ann's laptop/);
    assert.match(list[0].text, new RegExp(fmtID(idB)));
    assert.match(list[0].text, /Linux · Online/);
    await home.locator('#myPCsList .mypc .dot-ok').waitFor();
    await shot(home, 'mypcs-1280', true);

    const narrow = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const small = await narrow.newPage();
    await small.goto(a.url);
    await small.locator('#myPCsList .mypc').first().waitFor();
    await small.locator('#myPCsBox').scrollIntoViewIfNeeded();
    await shot(small, 'mypcs-390', true);
    assert.ok(await small.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways scrolling');

    // The words and dots of every state a row can show, on the real page
    // with the list answered by the test (a PC offline for hours would take
    // this long to become one): online, offline for three hours, never
    // seen with nothing told of itself, and a name too long for the row.
    const now = Date.now();
    const states = { in: true, now, pcs: [
      { id: '111222333', name: 'Home desktop', os: 'windows', online: true, last_seen: now },
      { id: '444555666', name: 'Workshop PC', os: 'linux', online: false, last_seen: now - 3 * 3600 * 1000 - 5000 },
      { id: '777888999', name: '', os: '', online: false, last_seen: null },
      { id: '123123123', name: 'The very long named workstation in the upstairs office', os: 'linux', online: false,
        last_seen: now - 5 * 60 * 1000 } ] };
    for (const [ctx, name] of [[context, 'mypcs-states-1280'], [narrow, 'mypcs-states-390']]) {
      const p = await ctx.newPage();
      await p.route('**/api/mypcs', (route) => route.fulfill({ json: states }));
      await p.goto(a.url);
      await p.locator('#myPCsList .mypc').nth(3).waitFor();
      const texts = await p.locator('#myPCsList .mypc').allTextContents();
      assert.match(texts[0], /Home desktop.*111 222 333.*Windows · Online/);
      assert.match(texts[1], /Workshop PC.*Linux · Offline, last seen 3 hours ago/);
      assert.equal(texts[2], '777 888 999Offline, not seen yetRemove', 'a PC without a name goes by its ID, once');
      assert.match(texts[3], /Offline, last seen 5 minutes ago/);
      assert.equal(await p.locator('#myPCsList .dot-ok').count(), 1);
      assert.equal(await p.locator('#myPCsList .dot-off').count(), 3);
      await p.locator('#myPCsBox').scrollIntoViewIfNeeded();
      assert.ok(await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
      await shot(p, name, true);
      await p.close();
    }
    await narrow.close();

    // Bob sees nothing of ann's PCs.
    const other = await call(c, '/api/mypcs', {});
    assert.equal(other.in, true);
    assert.deepEqual(other.pcs, []);

    // A click fills the connect box; no session starts by it.
    await home.locator('#myPCsList .mypc-pick').first().click();
    assert.equal(await home.locator('#peerId').inputValue(), fmtID(idB));
    const sa = await state(a);
    assert.ok(!sa.view, 'no connection was made by the click');

    // A new name in B's name setting shows in A's list after B's next start.
    await stopPC(b);
    b = await startPC('b', 'Ann\'s desk');
    await until('B Online again', async () => (await state(b)).net === 'Online', 60);
    await until('the new name', async () => (await rows(home)).some((r) => /Ann's desk/.test(r.text)));

    // Renamed on its own Options page while online, B tells the server at
    // once: A's next refresh lists the new name, and B never restarted.
    const bPage = await context.newPage();
    await bPage.goto(b.url);
    await bPage.locator('[data-page="options"]').click();
    await until('B\'s name in its field', async () => (await bPage.inputValue('#pcName')) === 'Ann\'s desk');
    await bPage.fill('#pcName', 'Ann\'s studio');
    await bPage.locator('#pcNameSave').click();
    await bPage.getByText('Saved. This PC is now called Ann\'s studio.').waitFor();
    await until('the name B gave itself', async () => (await rows(home)).some((r) => /Ann's studio/.test(r.text)));
    assert.equal(b.proc.exitCode, null, 'B still runs');
    assert.equal((await state(b)).net, 'Online');
    await bPage.close();

    // Removal of B while it is off: confirm first, then it leaves the list.
    await stopPC(b);
    await home.locator(`#myPCsList .mypc[data-id="${idB}"] .mypc-rm`).click();
    await home.locator('#myPCsList .mypc-asking').waitFor();
    await shot(home, 'mypcs-confirm', true);
    assert.equal((await rows(home)).length, 1, 'nothing goes before the confirm');
    await home.locator(`#myPCsList [data-remove="${idB}"]`).click();
    await until('B off the list', async () => (await rows(home)).length === 0);
    await home.getByText('No other PC is signed in with this account yet.').waitFor();
    assert.equal(await home.locator('#myPCsErr').textContent(), '');

    // B's next start: signed out with the sentence, its key forgotten, and
    // not back in A's list.
    b = await startPC('b', 'Ann\'s desk');
    const sb = await until('B signed out', async () => { const s = await state(b); return s.acct && !s.acct.in && s; }, 60);
    assert.equal(sb.acct.err, 'This PC was removed from your account on another PC. Sign in again to add it back.');
    assert.equal(sb.net, 'Signed out - sign in to go online');
    await until('B\'s node key forgotten', () => !fs.existsSync(path.join(b.data, 'net', 'node.key')));
    const page = await context.newPage();
    await page.goto(b.url + '');
    await page.locator('[data-page="account"]').click();
    await page.getByText('This PC was removed from your account on another PC.').waitFor();
    await shot(page, 'mypcs-removed', true);
    assert.equal((await rows(home)).length, 0, 'B did not come back');

    // A new sign-in there brings B back under its ID, with a new key.
    const again = await signIn(b, 'pcs-ann');
    assert.equal(again, idB);
    await until('B back in A\'s list', async () => (await rows(home)).some((r) => r.id === idB));

    // Removed while it runs: it hears of it at once and signs out.
    assert.deepEqual(await call(a, '/api/mypcremove', { id: idB }), { ok: true });
    const gone = await until('B signed out while running', async () => {
      const s = await state(b);
      return s.acct && !s.acct.in && s;
    });
    assert.equal(gone.acct.err, 'This PC was removed from your account on another PC. Sign in again to add it back.');
    assert.equal((await rows(home)).length, 0);
    assert.deepEqual(await call(c, '/api/mypcremove', { id: idA }), { error: 'None of your PCs has this ID any more.' },
      'bob cannot remove ann\'s PC');
    assert.equal((await state(a)).net, 'Online');

    for (const pc of [a, b, c]) await stopPC(pc);
    assert.equal(idA.length, 9);
  });
