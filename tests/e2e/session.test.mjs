// What a session offers beyond the picture, in the browser against real
// instances: the Keys menu's Ctrl+Alt+Del on H's X server, view-only, the
// Sharp quality read back from the tiles, a transfer cancelled by the side
// receiving it, chat both ways, the host's session bar, a reconnect after
// the link was cut under the viewer, and a host without the new message kinds.
//
// node runs the test files side by side, so this file starts instances of
// its own (a host H and a viewer V, each on an Xvfb of its own, and a probe
// window on H's display that logs the keys it gets) instead of sharing run.sh's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, parts, sleep, startInstance, startXvfb, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };
const env = process.env;
const skip = !env.E2E_WORK ? 'needs run.sh (its work folder, the program and the probe)' : false;

let browser;
const started = [];
let H, V, hostAddr, keysFile;

before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  const hostDpy = await startXvfb(started);
  keysFile = path.join(env.E2E_WORK, 'session-keys.log');
  fs.writeFileSync(keysFile, '');
  const probe = spawn(env.E2E_PROBE, ['--keys', keysFile], { env: { ...env, DISPLAY: hostDpy }, stdio: ['ignore', 'pipe', 'ignore'] });
  started.push(probe);
  await new Promise((resolve) => probe.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); }));
  const port = await freePort();
  H = await startYarvo('session-host', port, hostDpy);
  hostAddr = '127.0.0.1:' + port;
  V = await startYarvo('session-viewer', await freePort(), await startXvfb(started));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of started.reverse()) p.kill('SIGKILL');
});

async function call(url, route, body) {
  const { origin, token } = parts(url);
  const r = await fetch(origin + route, { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Token': token },
    body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}
const state = (url) => call(url, '/api/state');

const startYarvo = (name, direct, display, extra, program) =>
  startInstance(started, name, direct, display, extra, null, program);

// Records the DC step of every tile's JPEG the page is sent (10 at quality
// 70, 6 at 80), before the page's own script runs.
function watchTiles() {
  const Real = window.WebSocket;
  window.tileSteps = [];
  window.WebSocket = class extends Real {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (ev) => {
        if (typeof ev.data === 'string') return;
        const m = new Uint8Array(ev.data);
        if (m[0] !== 0x54) return;
        for (let i = 9; i + 5 < m.length; i++) {
          if (m[i] === 0xff && m[i + 1] === 0xdb) { window.tileSteps.push(m[i + 5]); break; }
        }
      });
    }
  };
}

async function openUI(url, opts = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  if (opts.tiles) await context.addInitScript(watchTiles);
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

// A failed test must not leave its session to the next.
async function noSession() {
  await call(V.url, '/api/viewend', {});
  await until(async () => !(await state(H.url)).host && !(await state(V.url)).view, 'no session');
}

// The key log H's probe writes, from a byte offset on, one name a line.
const keyMark = () => fs.statSync(keysFile).size;
const keysSince = (mark) => fs.readFileSync(keysFile, 'utf8').slice(mark).split('\n').filter((l) => l);

// The Keys menu's two items for the key beside Ctrl, as the page shows them.
const metaWords = (page) => page.$$eval('#keysMenu [data-combo="MetaLeft"], #keysMenu [data-hold="MetaLeft"]',
  (els) => els.map((el) => el.textContent));

test('Keys menu: Ctrl+Alt+Del reaches H as the three keys; view-only sends nothing', { skip }, async () => {
  await noSession();
  const a = await openUI(V.url);
  try {
    await connect(a, hostAddr, (await state(H.url)).pass);
    const before = keyMark();
    await a.click('#keysBtn');
    await a.waitForSelector('#keysMenu:not([hidden])');
    // H is a Linux PC: its key beside Ctrl is the Super key.
    assert.equal((await state(V.url)).view.os, 'linux');
    assert.deepEqual(await metaWords(a), ['Super key', 'Super key']);
    await a.screenshot({ path: path.join(outDir, 'session-bar-keys.png') });
    await a.click('#keySas');
    assert.equal(await a.isHidden('#keysMenu'), true);
    // H's X server delivered Delete while it held Control and Alt down.
    await until(() => keysSince(before).includes('with ctrl alt Delete'), 'Ctrl+Alt+Del on H');
    const got = keysSince(before);
    assert.deepEqual(got.filter((l) => !l.startsWith('with')), ['Control_L', 'Alt_L', 'Delete']);

    await a.click('#viewBtn');
    await a.waitForSelector('#viewMenu:not([hidden])');
    await a.screenshot({ path: path.join(outDir, 'session-bar-view.png') });
    await a.click('#viewBtn');

    // View-only: the pointer, buttons, wheel and keys stay on this side.
    await a.click('#onlyBtn');
    assert.equal(await a.getAttribute('#onlyBtn', 'aria-pressed'), 'true');
    const inputs = (await state(H.url)).inputs;
    const keysBefore = keyMark();
    const box = await a.locator('#screen').boundingBox();
    await a.mouse.move(box.x + 20, box.y + 20);
    await a.mouse.move(box.x + box.width - 30, box.y + box.height - 30, { steps: 5 });
    await a.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await a.mouse.wheel(0, 200);
    await a.focus('#stage');
    await a.keyboard.type('zz');
    await a.click('#keysBtn');
    await a.click('#keySas');
    // And off again, a key does arrive. Input reaches H in the order it was
    // sent, so once "q" is there anything sent while view-only was on would be too.
    await a.click('#onlyBtn');
    await a.focus('#stage');
    await a.keyboard.type('q');
    await until(() => keysSince(keysBefore).includes('q'), 'a key after view-only');
    assert.deepEqual(keysSince(keysBefore), ['q'], 'keys reached H while view-only');
    // "q" is one key down and one up; the window logs the down, H counts both.
    const counted = await until(async () => { const n = (await state(H.url)).inputs; return n >= inputs + 2 && n; }, "H's count of the key");
    assert.equal(counted, inputs + 2, 'input reached H while view-only');
    assert.deepEqual(a.errors, []);
  } finally {
    await a.context().close();
  }
});

test('Sharp raises the quality of the next updates', { skip }, async () => {
  await noSession();
  const a = await openUI(V.url, { tiles: true });
  try {
    await connect(a, hostAddr, (await state(H.url)).pass);
    const auto = await a.evaluate(() => window.tileSteps.slice());
    assert.ok(auto.length > 0 && auto.every((s) => s >= 10), 'Auto at 70 or below: ' + auto);
    await a.click('#viewBtn');
    await a.click('[data-quality="1"]');
    assert.equal(await a.getAttribute('[data-quality="1"]', 'aria-checked'), 'true');
    // The host sends the whole picture again, sharper, without the screen
    // changing; after it, nothing comes at a lower quality.
    await until(async () => (await a.evaluate(() => window.tileSteps.includes(6))), 'the sharp update');
    await sleep(1500);
    const sharp = await a.evaluate(() => window.tileSteps.slice(window.tileSteps.indexOf(6)));
    assert.ok(sharp.every((s) => s === 6), 'not all at 80: ' + sharp);
    assert.equal((await state(V.url)).view.quality, 1);
    assert.deepEqual(a.errors, []);
  } finally {
    await a.context().close();
  }
});

// An upload of `size` bytes from A's viewer, 64 KiB every 40 ms: long enough
// to be cancelled on any machine, and it reports how the program answered.
function slowUpload(url, name, size) {
  const { origin, token } = parts(url);
  const u = new URL(origin);
  let timer = 0;
  const answer = new Promise((resolve) => {
    const req = http.request({ host: u.hostname, port: u.port, method: 'POST',
      path: '/api/sendfile?side=view&name=' + encodeURIComponent(name) + '&size=' + size,
      headers: { 'X-Token': token, 'Content-Length': size } }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { clearInterval(timer); resolve(body); });
    });
    req.on('error', (e) => { clearInterval(timer); resolve('error: ' + e.message); });
    let sent = 0;
    const chunk = Buffer.alloc(65536, 7);
    timer = setInterval(() => {
      if (sent >= size) { clearInterval(timer); req.end(); return; }
      const n = Math.min(chunk.length, size - sent);
      sent += n;
      req.write(chunk.subarray(0, n));
    }, 40);
  });
  return answer;
}

test('a transfer cancelled on the receiving side stops the sender and removes the part', { skip }, async () => {
  await noSession();
  const a = await openUI(V.url);
  const b = await openUI(H.url);
  try {
    await connect(a, hostAddr, (await state(H.url)).pass);
    const name = 'cancel-' + crypto.randomBytes(3).toString('hex') + '.bin';
    const dest = path.join(H.home, 'Downloads', 'Yarvo', name);
    const answer = slowUpload(V.url, name, 40 * 1048576);
    await b.waitForSelector('#hostFiles [data-cancel]', { timeout: 10000 });
    // Both lists show the size, what is done, the speed and the time left.
    await until(async () => / left/.test(await a.textContent('#files')), 'speed and time left on A');
    await until(async () => / left/.test(await b.textContent('#hostFiles')), 'speed and time left on H');
    assert.match(await a.textContent('#files'), /40\.0 MB · sending · [\d.]+ [KM]B\/s · \d+:\d\d left/);
    assert.ok(fs.existsSync(dest), 'no part on H');
    await a.screenshot({ path: path.join(outDir, 'session-transfers.png') });
    await b.screenshot({ path: path.join(outDir, 'session-host-transfers.png') });

    await b.click('#hostFiles [data-cancel]');
    assert.deepEqual(JSON.parse(await answer), { error: 'The other PC refused the file.' });
    const out = (await state(V.url)).view.files.find((f) => f.name === name);
    assert.equal(out.state, 'failed');
    assert.ok(out.done < 40 * 1048576);
    await until(async () => (await state(H.url)).host.files.find((f) => f.name === name)?.state === 'cancelled',
      '"cancelled" on H');
    await until(() => !fs.existsSync(dest), 'the part removed on H');
    await until(async () => !(await a.textContent('#files')).includes('sending'), 'A\'s list settled');
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

test('the host keeps how a session it did not end ended, with the files it got, until dismissed', { skip }, async () => {
  await noSession();
  const a = await openUI(V.url);
  const b = await openUI(H.url);
  try {
    // The tests before this one ended sessions from the viewer too.
    const before = ((await state(H.url)).host_ended || { seq: 0 }).seq;
    await connect(a, hostAddr, (await state(H.url)).pass);
    const peer = (await state(H.url)).host.peer;
    const { origin, token } = parts(V.url);
    const name = 'told-' + crypto.randomBytes(3).toString('hex') + '.txt';
    const sent = await fetch(origin + '/api/sendfile?side=view&name=' + name + '&size=5',
      { method: 'POST', headers: { 'X-Token': token }, body: 'hello' });
    assert.deepEqual(await sent.json(), { ok: true });
    await until(async () => (await state(H.url)).host.files.some((f) => f.name === name && f.state === 'received'),
      'the file received on H');
    await a.click('#endBtn');
    await until(async () => ((await state(H.url)).host_ended || { seq: 0 }).seq > before, 'the notice on H');
    await until(async () => /received/.test(await b.textContent('#hostEndedText')), 'the notice on H\'s page');
    const text = await b.textContent('#hostEndedText');
    const esc = peer.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(text, new RegExp('^' + esc + ' ended the session at \\d\\d:\\d\\d, after less than a minute; 1 file received\\.$'));
    // The time is H's own clock.
    const now = new Date();
    const hhmm = (d) => String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    assert.ok([hhmm(now), hhmm(new Date(now - 60000))].includes(text.match(/at (\d\d:\d\d)/)[1]), text);
    await b.screenshot({ path: path.join(outDir, 'home-host-ended.png') });

    // It stays through polls and a reload, and goes once dismissed.
    await b.reload();
    await until(async () => !(await b.isHidden('#hostEndedBox')), 'the notice after a reload');
    await b.click('#hostEndedOk');
    assert.equal(await b.isHidden('#hostEndedBox'), true);
    await until(async () => !(await state(H.url)).host_ended, 'the notice gone from H\'s state');
    await b.reload();
    await until(async () => (await b.textContent('#myId')).trim() !== '--- --- ---', 'home page state');
    assert.equal(await b.isHidden('#hostEndedBox'), true);

    // The host's own user ending a session is not told about it again.
    await a.goto(V.url);
    await connect(a, hostAddr, (await state(H.url)).pass);
    await call(H.url, '/api/hostend', {});
    await until(async () => !(await state(H.url)).host, 'the session over');
    assert.equal((await state(H.url)).host_ended, undefined);
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

test('chat both ways as text, and the host\'s session bar ends the session', { skip }, async () => {
  await noSession();
  const a = await openUI(V.url);
  const b = await openUI(H.url);
  try {
    await connect(a, hostAddr, (await state(H.url)).pass);
    await b.waitForSelector('#hostBox:not([hidden])');
    assert.match(await b.textContent('#hostSince'), /^since \d\d:\d\d$/);

    await a.click('#chatBtn');
    await a.fill('#chatText', 'hello <b>B</b> & co');
    await a.press('#chatText', 'Enter');
    await until(async () => (await b.textContent('#hostChatBadge')) === '1', 'the unread mark on H');
    await b.click('#hostChatBtn');
    await until(async () => (await b.textContent('#hostChatList')).includes('hello <b>B</b> & co'), 'the message on H');
    assert.equal(await b.$$eval('#hostChatList b', (x) => x.length), 0, 'the text became markup');
    await b.fill('#hostChatText', 'hi A, <i>here</i>');
    await b.click('#hostChatSend');
    await until(async () => (await a.textContent('#chatList')).includes('hi A, <i>here</i>'), 'the answer on A');
    assert.equal(await a.$$eval('#chatList i', (x) => x.length), 0);
    await a.screenshot({ path: path.join(outDir, 'session-chat.png') });

    // Control off from the bar: H's switch follows.
    await b.click('#hostCtl');
    await until(async () => (await state(H.url)).control === false, 'control off');
    await b.waitForSelector('#hostCtlNote:not([hidden])');
    assert.equal(await b.textContent('#hostCtl'), 'Turn control back on');
    await b.screenshot({ path: path.join(outDir, 'session-host-bar.png') });
    await b.click('#hostCtl');
    await until(async () => (await state(H.url)).control === true, 'control back on');

    await b.click('#hostEnd');
    await a.waitForURL((u) => !u.pathname.endsWith('/view.html'), { timeout: 10000 });
    await a.waitForSelector('#endedBox:not([hidden])');
    assert.match(await a.textContent('#endedText'), /^The other side ended the session/);
    await b.waitForSelector('#hostBox', { state: 'hidden' });
    // The recent list keeps the name beside the address.
    const hostName = (await state(H.url)).name;
    assert.equal(await a.textContent('#recentChips .chip'), hostAddr + hostName);
    assert.equal(await a.textContent('#recentChips .chip .chip-name'), hostName);
    await call(V.url, '/api/endseen', {});
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

// A TCP relay to H that the test can cut on the viewer's side alone, so H
// still holds the dead connection when the viewer comes back.
async function relayTo(addr) {
  const [host, port] = addr.split(':');
  const links = [];
  const server = net.createServer((viewer) => {
    const toHost = net.connect(Number(port), host);
    viewer.pipe(toHost);
    toHost.pipe(viewer);
    const link = { viewer, toHost };
    viewer.on('error', () => {});
    toHost.on('error', () => {});
    viewer.on('close', () => { if (!link.cut) toHost.destroy(); });
    toHost.on('close', () => viewer.destroy());
    links.push(link);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    addr: '127.0.0.1:' + server.address().port,
    links,
    cutViewerSide() {
      for (const l of links) {
        l.cut = true;
        l.viewer.unpipe(l.toHost);
        l.toHost.unpipe(l.viewer);
        l.viewer.destroy();
      }
    },
    close() {
      for (const l of links) { l.viewer.destroy(); l.toHost.destroy(); }
      return new Promise((r) => server.close(r));
    },
  };
}

test('a link cut under the viewer: the page stays, says why and reconnects by itself', { skip }, async () => {
  await noSession();
  const relay = await relayTo(hostAddr);
  const a = await openUI(V.url);
  try {
    await connect(a, relay.addr, (await state(H.url)).pass);
    const first = (await state(H.url)).host;
    const firstAt = Date.now();
    assert.ok(first);
    relay.cutViewerSide();
    await a.waitForSelector('#lost:not([hidden])', { timeout: 15000 });
    assert.equal(await a.textContent('#lostTitle'), 'The connection to the other PC was lost.');
    assert.equal(await a.textContent('#lostNote'), 'Trying again in 2 seconds...');
    assert.ok(a.url().endsWith('/view.html'));
    assert.equal(await a.isVisible('#lostRetry'), true);
    assert.equal(await a.isVisible('#lostHome'), true);
    await a.screenshot({ path: path.join(outDir, 'session-lost.png') });
    // H never saw the cut: its old session is still up when the viewer returns.
    assert.ok((await state(H.url)).host, 'H let go of the session before the retry');

    // The retry takes H's old session over instead of being refused as busy.
    await until(() => relay.links.length >= 2, 'the second connection', 10000);
    await a.waitForSelector('#lost', { state: 'hidden', timeout: 15000 });
    await until(async () => /fps/.test(await a.textContent('#status')), 'the picture again');
    const again = await state(H.url);
    // The same session goes on: its time counts on from the first one's.
    const since = Math.ceil((Date.now() - firstAt) / 1000);
    assert.ok(again.host && again.host.secs >= first.secs && again.host.secs <= first.secs + since + 1, JSON.stringify(again.host));
    assert.ok((await state(V.url)).view);
    assert.deepEqual(a.errors, []);
  } finally {
    await call(V.url, '/api/viewend', {});
    await a.context().close();
    await relay.close();
  }
});

test('a host without the new message kinds still holds a session with one that has them', { skip }, async () => {
  await noSession();
  const port = await freePort();
  // yarvo-oldpeer: the same program built with an older peer's features.
  const old = await startYarvo('session-oldpeer', port, H.display, {}, env.E2E_YARVO_OLDPEER);
  const a = await openUI(V.url);
  try {
    await connect(a, '127.0.0.1:' + port, (await state(old.url)).pass);
    // It does not say which system it runs: the key keeps the name most PCs give it.
    assert.equal((await state(V.url)).view.os, '');
    assert.deepEqual(await metaWords(a), ['Windows key', 'Windows key']);
    await a.click('#viewBtn');
    await a.click('[data-quality="1"]');
    await a.click('#keysBtn');
    await a.click('#keySas');
    await a.click('#chatBtn');
    await a.fill('#chatText', 'anyone there?');
    await a.press('#chatText', 'Enter');
    await until(async () => (await a.textContent('#chatList')).includes('anyone there?'), 'our own message shown');
    await sleep(2500);
    const host = (await state(old.url)).host;
    assert.ok(host, 'the older host ended the session');
    assert.deepEqual(host.chat, []);
    assert.ok((await state(V.url)).view, 'the viewer ended the session');
    assert.ok(/fps/.test(await a.textContent('#status')));
    assert.deepEqual(a.errors, []);
  } finally {
    await call(V.url, '/api/viewend', {});
    await a.context().close();
    await old.stop();
  }
});
