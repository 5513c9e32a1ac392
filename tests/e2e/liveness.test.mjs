// A peer that freezes (SIGSTOP: no FIN, as a PC that loses its network) is
// noticed in seconds by real instances that both speak "pong": a frozen
// viewer is given up by the host, whose page lets go of the session; a
// frozen host is lost on the viewer's page, and the retry says what became
// of the PC instead of asking to check the ID. The instances run with their
// liveness timing shortened (YARVO_TEST_LIVENESS, direct test mode only);
// every wait is for what the pages or the programs show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, startInstance, startXvfb, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };
const env = process.env;
const skip = !env.E2E_WORK ? 'needs run.sh (its work folder and the program)' : false;
// Ask after 300 ms of quiet, give up after 2 s of silence.
const QUICK = { YARVO_TEST_LIVENESS: '300,2000' };
const SILENT = 'nothing came from the other side in time';

let browser;
const started = [];
let H, V;

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  const dpy = await startXvfb(started);
  H = await startInstance(started, 'live-host', await freePort(), dpy, QUICK);
  V = await startInstance(started, 'live-viewer', await freePort(), dpy, QUICK);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of started.reverse()) {
    p.kill('SIGCONT');
    p.kill('SIGKILL');
  }
});

async function call(url, route, body) {
  const { origin, token } = parts(url);
  const r = await fetch(origin + route, { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Token': token },
    body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const state = (url) => call(url, '/api/state');
const hostLog = () => fs.readFileSync(path.join(H.dir, 'data', 'yarvo.log'), 'utf8');

async function openUI(url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(url);
  await until(async () => (await page.textContent('#myId')).trim() !== '--- --- ---', 'home page state');
  return page;
}

async function connect(page, addr, pass) {
  await page.fill('#peerId', addr);
  await page.fill('#peerPass', pass);
  await page.click('#connectBtn');
  const err = await until(async () => {
    if (page.url().endsWith('/view.html')) return 'ok';
    const t = (await page.evaluate(() => (document.getElementById('connectErr') || {}).textContent || '')).trim();
    return t ? 'connect error: ' + t : '';
  }, 'the viewer page', 15000);
  assert.equal(err, 'ok');
  await page.waitForLoadState();
  await until(async () => /fps/.test(await page.textContent('#status')), 'the picture running');
}

test('a frozen viewer: the host gives it up in seconds and its page lets the session go', { skip }, async () => {
  const v = await openUI(V.url);
  const h = await openUI(H.url);
  try {
    await connect(v, H.addr, (await state(H.url)).pass);
    await h.waitForSelector('#hostBox:not([hidden])', { timeout: 10000 });
    const mark = hostLog().length;
    V.proc.kill('SIGSTOP');
    const frozenAt = Date.now();
    await h.waitForSelector('#hostBox', { state: 'hidden', timeout: 20000 });
    assert.ok(!(await state(H.url)).host);
    await until(() => hostLog().slice(mark).includes('session ended: ' + SILENT), "H's log of why", 5000);
    console.log(`# frozen viewer given up by the host after ${((Date.now() - frozenAt) / 1000).toFixed(1)} s (2 s set)`);
    assert.deepEqual(h.errors, []);
  } finally {
    V.proc.kill('SIGCONT');
    await until(async () => !(await state(V.url)).view, "V's end of the session too", 20000);
    await v.context().close();
    await h.context().close();
  }
});

test('a frozen host: the viewer\'s page says the link was lost, and the retry that the PC is offline', { skip }, async () => {
  const v = await openUI(V.url);
  try {
    await connect(v, H.addr, (await state(H.url)).pass);
    H.proc.kill('SIGSTOP');
    const frozenAt = Date.now();
    await v.waitForSelector('#lost:not([hidden])', { timeout: 20000 });
    console.log(`# frozen host seen lost by the viewer after ${((Date.now() - frozenAt) / 1000).toFixed(1)} s (2 s set)`);
    assert.equal(await v.textContent('#lostTitle'), 'The connection to the other PC was lost.');

    // Then the PC goes away for good. The retry by itself may have met it
    // still frozen (it took the call and said nothing) or gone already.
    await H.stop('SIGKILL');
    const first = await until(async () => {
      const t = await v.textContent('#lostNote');
      return t.startsWith('Reconnecting did not work') ? t : '';
    }, 'the retry by itself', 90000);
    assert.ok(['Reconnecting did not work: the other PC is offline.',
      'Reconnecting did not work: the other PC did not answer.'].includes(first), first);
    // Asked again, the PC is certainly gone.
    await v.waitForSelector('#lostRetry:not([disabled])', { timeout: 10000 });
    await v.click('#lostRetry');
    await until(async () => (await v.textContent('#lostNote')) === 'Reconnecting did not work: the other PC is offline.',
      'the asked-for retry', 15000);
    await v.screenshot({ path: path.join(outDir, 'liveness-host-frozen.png') });
    assert.deepEqual(v.errors, []);
  } finally {
    await call(V.url, '/api/viewend', {});
    await v.context().close();
  }
});
