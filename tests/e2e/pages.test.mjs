// Page-level tests of the embedded home and viewer pages against a mock of
// the local UI server, in Debian's chromium. Screenshots go to out/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startMock } from './mockserver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };

let browser;

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  // playwright gives every launch a fresh temporary profile of its own.
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

const baseState = () => ({
  version: '0.6.0', id: '482913675', name: 'STUDIO-PC', pass: 'k7m2xq', net_ok: true,
  net: 'Online - direct connections', inputs: 0, control: true, clipboard: true, fixed: false,
  background: false,
});

// A page in a fresh context (own storage), with every request outside the
// mock recorded so a test can check the pages stay local.
async function openPage(mock, where = '/', opts = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, permissions: opts.permissions || [] });
  if (opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  page.foreign = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(mock.origin) && !u.startsWith('data:') && !u.startsWith('blob:') &&
        !u.startsWith('ws://' + mock.host)) page.foreign.push(u);
  });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(where === '/' ? mock.link : mock.origin + where + '#' + mock.token);
  return page;
}

async function withMock(opts, fn) {
  const mock = await startMock(opts);
  try { await fn(mock); } finally { await mock.close(); }
}

async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('formatters and transfer rows', async () => {
  await withMock({ state: baseState() }, async (mock) => {
    const page = await openPage(mock);
    const got = await page.evaluate(() => {
      const sizes = [0, 1023, 1024, 1536, 1048576, 1572864, 1073741824].map(fmtSize);
      const ids = ['123456789', '12345678', '1234567890', '127.0.0.1:7400'].map(fmtID);
      const box = document.createElement('div');
      const bar = (f) => { renderFiles(box, [f]); return box.querySelector('.xfer-bar').style.width; };
      const bars = [
        bar({ name: 'a', size: 0, done: 0, dir: 'in', state: 'received' }),
        bar({ name: 'a', size: 0, done: 0, dir: 'out', state: 'sending' }),
        bar({ name: 'a', size: 200, done: 50, dir: 'out', state: 'sending' }),
        bar({ name: 'a', size: 100, done: 250, dir: 'in', state: 'receiving' }),
      ];
      renderFiles(box, Array.from({ length: 9 }, (_, i) => ({ name: '<b>' + i, size: 10, done: 5, dir: 'in', state: 'receiving' })));
      const rows = box.querySelectorAll('.xfer').length;
      const row = box.querySelector('.xfer').textContent;
      renderFiles(box, undefined);
      return { sizes, ids, bars, rows, row, cleared: box.innerHTML, escaped: esc('<a href="x">&</a>') };
    });
    assert.deepEqual(got.sizes, ['0 B', '1023 B', '1 KB', '2 KB', '1.0 MB', '1.5 MB', '1.00 GB']);
    assert.deepEqual(got.ids, ['123 456 789', '12345678', '1234567890', '127.0.0.1:7400']);
    assert.deepEqual(got.bars, ['100%', '0%', '25%', '100%']);
    assert.equal(got.rows, 6);
    assert.equal(got.row, '↓<b>05 B / 10 B · receiving');
    assert.equal(got.cleared, '');
    assert.equal(got.escaped, '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
  });
});

// A plausible remote desktop, cut into JPEG tile records the way the host sends them.
async function desktopTiles(w, h, cols, rows) {
  const context = await browser.newContext({ viewport: { width: w, height: h } });
  const page = await context.newPage();
  await page.setContent(`<body style="margin:0;width:${w}px;height:${h}px;overflow:hidden;font:14px sans-serif;
      background:linear-gradient(135deg,#2b5876 0%,#4e4376 100%)">
    <div style="position:absolute;left:70px;top:60px;width:700px;height:430px;background:#fff;border-radius:8px;
        box-shadow:0 20px 50px rgba(0,0,0,.4);overflow:hidden">
      <div style="height:34px;background:#eef1f6;border-bottom:1px solid #d5dae3;display:flex;align-items:center;padding:0 12px;color:#333">
        Quarterly report.txt - Notes</div>
      <div style="padding:18px 22px;color:#222;line-height:1.7">
        <h2 style="margin:0 0 10px;font-size:20px">Quarterly report</h2>
        <p>Sales rose by twelve percent against the same quarter last year.</p>
        <p>Next steps: update the price list, call the two new customers, book the venue for June.</p>
        <p style="color:#777">Draft - last edited today at 10:42</p></div></div>
    <div style="position:absolute;left:830px;top:110px;width:360px;height:250px;background:#1e1e2e;border-radius:8px;
        box-shadow:0 20px 50px rgba(0,0,0,.4);color:#9fe3a5;font:13px monospace;padding:16px;white-space:pre">$ ls
Documents  Downloads  Music  Pictures
$ df -h /
Filesystem  Size  Used Avail Use%
/dev/sda1   234G   91G  131G  41%
$ _</div>
    <div style="position:absolute;left:0;right:0;bottom:0;height:44px;background:rgba(15,18,30,.85);display:flex;align-items:center;gap:14px;padding:0 16px;color:#fff">
      <span style="width:26px;height:26px;border-radius:6px;background:#5fa8ff"></span>
      <span style="width:26px;height:26px;border-radius:6px;background:#ffb14e"></span>
      <span style="width:26px;height:26px;border-radius:6px;background:#7ad67a"></span>
      <span style="margin-left:auto">10:42</span></div></body>`);
  const tw = Math.ceil(w / cols), th = Math.ceil(h / rows), tiles = [];
  for (let y = 0; y < h; y += th) {
    for (let x = 0; x < w; x += tw) {
      const cw = Math.min(tw, w - x), ch = Math.min(th, h - y);
      const jpeg = await page.screenshot({ type: 'jpeg', quality: 85, clip: { x, y, width: cw, height: ch } });
      tiles.push(tileRecord(x, y, cw, ch, jpeg));
    }
  }
  await context.close();
  return tiles;
}

// Looks like a QR code in a screenshot; not a readable one.
function fakeQr(seed) {
  let v = seed * 7919, cells = '';
  const n = 25;
  const finder = (x, y) => `<path d="M${x} ${y}h7v7h-7z M${x + 1} ${y + 1}v5h5v-5z M${x + 2} ${y + 2}h3v3h-3z" fill-rule="evenodd"/>`;
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) {
    v = (v * 1103515245 + 12345) & 0x7fffffff;
    const inFinder = (x < 8 && y < 8) || (x > n - 9 && y < 8) || (x < 8 && y > n - 9);
    if (!inFinder && (v >> 16) & 1) cells += `M${x} ${y}h1v1h-1z`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 ${n + 4} ${n + 4}" shape-rendering="crispEdges">` +
    `<rect x="-2" y="-2" width="${n + 4}" height="${n + 4}" fill="#fff"/><g fill="#000">${finder(0, 0)}${finder(n - 7, 0)}` +
    `${finder(0, n - 7)}<path d="${cells}"/></g></svg>`;
}

function tileRecord(x, y, w, h, jpeg) {
  const head = Buffer.alloc(9);
  head[0] = 0x54;
  head.writeUInt16BE(x, 1); head.writeUInt16BE(y, 3); head.writeUInt16BE(w, 5); head.writeUInt16BE(h, 7);
  return Buffer.concat([head, jpeg]);
}

test('screenshots of the home and viewer pages', async () => {
  const state = {
    ...baseState(),
    host: { peer: 'LAPTOP-ANNA', peer_id: '731024586', secs: 754, path: 'direct',
            files: [{ id: 2, name: 'holiday-photos.zip', size: 48234496, done: 20132659, dir: 'out', state: 'sending' },
                    { id: 1, name: 'invoice-2024-03.pdf', size: 183211, done: 183211, dir: 'in', state: 'received' }] },
  };
  await withMock({ state }, async (mock) => {
    const page = await openPage(mock);
    await page.evaluate(() => localStorage.setItem('recent', JSON.stringify(['915273648', '127.0.0.1:7400', '300128457'])));
    await page.reload();
    await page.waitForSelector('body:not(.booting)');
    await page.screenshot({ path: path.join(outDir, 'home.png') });
    for (const p of ['phone', 'files', 'options', 'account', 'about']) {
      await page.click(`.side-btn[data-page="${p}"]`);
      await page.screenshot({ path: path.join(outDir, `home-${p}.png`) });
    }
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  // The other states of the home window, for looking at.
  const qr = (seed) => 'data:image/svg+xml,' + encodeURIComponent(fakeQr(seed));
  const states = {
    'phone-on': { ...baseState(), phone: { on: true, port: 7402, fixed: true, pin: '407193',
      urls: ['http://192.168.1.20:7402', 'http://10.0.0.5:7402'], qrs: [qr(2), qr(3)],
      net: { status: 'online', err: '', url: 'https://relay.example.net/r/k2m9q', qr: qr(1) },
      sess: { ip: '192.168.1.33', secs: 65 } } },
    signin: { ...baseState(), net_ok: false, net: 'Signed out - sign in to go online',
      acct: { need: true, in: false, name: '', email: '', busy: false, err: '' } },
    'account-in': { ...baseState(), fixed: true, background: true, autostart: true,
      acct: { need: true, in: true, name: 'Anna Berg', email: 'anna.berg@example.com', busy: false, err: '' } },
  };
  for (const [name, st] of Object.entries(states)) {
    await withMock({ state: st }, async (mock) => {
      const page = await openPage(mock);
      await page.waitForSelector('body:not(.booting)');
      if (name === 'phone-on') await page.click('.side-btn[data-page="phone"]');
      if (name === 'account-in') await page.click('.side-btn[data-page="account"]');
      await page.waitForTimeout(600);
      await page.screenshot({ path: path.join(outDir, `home-${name}.png`) });
      if (name === 'account-in') {
        await page.click('.side-btn[data-page="remote"]');
        await page.click('.menu-top[data-menu="mConn"]');
        await page.screenshot({ path: path.join(outDir, 'home-menu.png') });
      }
      assert.deepEqual(page.errors, []);
    });
  }

  const tiles = await desktopTiles(1280, 720, 4, 3);
  await withMock({
    state: { ...baseState(), view: { id: '915273648', peer: 'OFFICE-PC', w: 1280, h: 720, path: 'direct',
      files: [{ id: 1, name: 'budget-2024.xlsx', size: 5242880, done: 3407872, dir: 'out', state: 'sending' }] } },
    onSocket: (ws) => {
      ws.sendJSON({ t: 'hello', w: 1280, h: 720, peer: 'OFFICE-PC', id: '915273648', displays: 2, display: 0 });
      tiles.forEach((t) => ws.sendBinary(t));
      ws.sendBinary([0x45]);
    },
  }, async (mock) => {
    const page = await openPage(mock, '/view.html');
    await until(() => mock.sockets.length);
    await mock.sockets[0].waitFor((m) => m === 'ack');
    await page.waitForTimeout(1100);
    await page.screenshot({ path: path.join(outDir, 'view.png') });
    mock.sockets[0].sendJSON({ t: 'file', name: 'report.pdf', path: '/home/u/Downloads/Yarvo/report.pdf' });
    // The toast names the folder where this PC put the file, not a Windows path.
    await page.waitForFunction(() => document.body.innerText.includes('/home/u/Downloads/Yarvo'));
    await page.screenshot({ path: path.join(outDir, 'view-toast.png') });
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });
});

test('token from the link is kept and removed from the address', async () => {
  await withMock({ state: baseState() }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('body:not(.booting)');
    assert.equal(page.url(), mock.origin + '/');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tok')), mock.token);
    await page.reload();
    await page.waitForSelector('body:not(.booting)');
    assert.equal(await page.textContent('#myId'), '482 913 675');
  });
});

test('without a token the page stays hidden', async () => {
  await withMock({ state: baseState() }, async (mock) => {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    await page.goto(mock.origin + '/');
    await page.waitForTimeout(1300);
    assert.equal(await page.evaluate(() => document.body.classList.contains('booting')), true);
    await context.close();
  });
});

test('successful connections fill the recent list', async () => {
  await withMock({ state: baseState() }, async (mock) => {
    const page = await openPage(mock);
    const connect = async (typed) => {
      if (!page.url().endsWith('/')) await page.goto(mock.origin + '/');
      await page.fill('#peerId', typed);
      await page.press('#peerId', 'Enter');
      await page.waitForURL('**/view.html');
      return page.evaluate(() => JSON.parse(localStorage.getItem('recent')));
    };
    assert.deepEqual(await connect('  123 456 789 '), ['123456789']);
    assert.deepEqual(mock.callsTo('/api/connect').at(-1).body, { id: '123 456 789', pass: '' });
    assert.deepEqual(await connect('127.0.0.1:7400'), ['127.0.0.1:7400', '123456789']);
    for (const id of ['111111111', '222222222', '333333333']) await connect(id);
    assert.deepEqual(await connect('123-456-789'),
      ['123456789', '333333333', '222222222', '111111111', '127.0.0.1:7400']);
    assert.deepEqual(await connect('444444444'),
      ['444444444', '123456789', '333333333', '222222222', '111111111']);

    await page.goto(mock.origin + '/');
    const chips = await page.$$eval('#recentChips .chip', (b) => b.map((x) => x.textContent));
    assert.deepEqual(chips, ['444 444 444', '123 456 789', '333 333 333', '222 222 222', '111 111 111']);
    await page.click('#recentChips .chip >> nth=1');
    assert.equal(await page.inputValue('#peerId'), '123 456 789');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'peerPass');
  });
});

test('connect errors are shown and nothing is remembered', async () => {
  let release;
  const mock = await startMock({
    state: baseState(),
    answers: { '/api/connect': () => new Promise((r) => { release = r; }) },
  });
  try {
    const page = await openPage(mock);
    await page.click('#connectBtn');
    assert.equal(await page.textContent('#connectErr'), 'Type the ID of the other PC.');
    assert.equal(mock.callsTo('/api/connect').length, 0);

    for (const [pass, label] of [['', 'Waiting for them to accept...'], ['secret', 'Connecting...']]) {
      await page.fill('#peerId', '987654321');
      await page.fill('#peerPass', pass);
      await page.click('#connectBtn');
      await until(() => release);
      assert.equal(await page.textContent('#connectBtn'), label);
      assert.equal(await page.isDisabled('#connectBtn'), true);
      release({ error: 'no answer from the other PC' });
      release = null;
      await page.waitForSelector('#connectBtn:not([disabled])');
      assert.equal(await page.textContent('#connectBtn'), 'Connect');
      assert.equal(await page.textContent('#connectErr'), 'no answer from the other PC');
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('recent')), null);
  } finally { await mock.close(); }
});

test('password dialog checks length before equality', async () => {
  await withMock({ state: baseState(), answers: { '/api/phonepass': { error: 'Could not save the settings.' } } }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('body:not(.booting)');
    await page.click('#fixedBtn');
    assert.equal(await page.textContent('#passTitle'), 'Permanent password');
    for (const [a, b, err] of [['abcde', 'xyz', 'Use at least 8 characters.'],
                               ['abcdefgh', 'abcdefgX', 'The two passwords are not the same.']]) {
      await page.fill('#pass1', a);
      await page.fill('#pass2', b);
      await page.click('#passSave');
      assert.equal(await page.textContent('#passErr'), err);
    }
    assert.equal(mock.callsTo('/api/fixedpass').length, 0);
    await page.fill('#pass2', 'abcdefgh');
    await page.press('#pass2', 'Enter');
    await page.waitForSelector('#passModal', { state: 'hidden' });
    assert.deepEqual(mock.callsTo('/api/fixedpass')[0].body, { pass: 'abcdefgh' });
    assert.equal(await page.inputValue('#pass1'), '');

    // An error from the program stays in the dialog and nothing else is switched on.
    await page.click('.side-btn[data-page="phone"]');
    await page.click('#phonePassBtn');
    assert.equal(await page.textContent('#passTitle'), 'Phone password');
    await page.fill('#pass1', 'longenough');
    await page.fill('#pass2', 'longenough');
    await page.click('#passSave');
    await until(async () => (await page.textContent('#passErr')) === 'Could not save the settings.');
    assert.equal(mock.callsTo('/api/phone').length, 0);
    await page.click('#passCancel');
    assert.equal(await page.isHidden('#passModal'), true);
    assert.equal(await page.inputValue('#pass1'), '');
  });
});

test('a phone password also switches phone mode and start with Windows on', async () => {
  await withMock({ state: { ...baseState(), phone: { on: false, port: 7402, fixed: false } } }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('body:not(.booting)');
    await page.click('.side-btn[data-page="phone"]');
    await page.click('#phonePassBtn');
    await page.fill('#pass1', 'longenough');
    await page.fill('#pass2', 'longenough');
    await page.click('#passSave');
    await page.waitForSelector('#passModal', { state: 'hidden' });
    assert.deepEqual(mock.calls.map((c) => [c.path, c.body]),
      [['/api/phonepass', { pass: 'longenough' }], ['/api/phone', { on: true }], ['/api/background', { on: true }]]);
  });
});

test('connection request is answered from the modal', async () => {
  const state = { ...baseState(), pending: { name: 'LAPTOP-ANNA', id: '731024586' } };
  await withMock({ state: () => state }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('#pendingModal:not([hidden])');
    assert.equal((await page.textContent('.req')).trim(),
      'LAPTOP-ANNA (ID 731 024 586) wants to see and control this PC.');
    await page.screenshot({ path: path.join(outDir, 'home-request.png') });
    await page.click('#pendAccept');
    await until(() => mock.callsTo('/api/accept').length);
    assert.deepEqual(mock.callsTo('/api/accept')[0].body, { ok: true });
    delete state.pending;
    await page.waitForSelector('#pendingModal', { state: 'hidden' });
  });
});

test('an outgoing session takes the home window to the viewer page', async () => {
  const state = baseState();
  await withMock({ state: () => state }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('body:not(.booting)');
    state.view = { id: '915273648', peer: 'OFFICE-PC', w: 1280, h: 720, path: '' };
    await page.waitForURL('**/view.html', { timeout: 3000 });
  });
});

const viewState = () => ({ ...baseState(), view: { id: '915273648', peer: 'OFFICE-PC', w: 1280, h: 720, path: '' } });
const hello = { t: 'hello', w: 1280, h: 720, peer: 'OFFICE-PC', id: '915273648', displays: 1, display: 0 };

// Opens the viewer page against a mock whose socket greets it; returns the page and the socket.
async function openViewer(mock, init) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(mock.origin + '/view.html#' + mock.token);
  await until(() => mock.sockets.length);
  const ws = mock.sockets.at(-1);
  await page.waitForFunction(() => document.getElementById('peer').textContent !== 'Connecting...');
  return { page, ws };
}

test('tiles are drawn in arrival order before the update is acknowledged', async () => {
  const [big] = await desktopTiles(1280, 720, 1, 1);
  const small = (await desktopTiles(16, 16, 1, 1))[0];
  small.writeUInt16BE(40, 1);
  small.writeUInt16BE(30, 3);
  await withMock({ state: viewState(), onSocket: (ws) => ws.sendJSON(hello) }, async (mock) => {
    const { page, ws } = await openViewer(mock, () => {
      window.trace = [];
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (img, x, y) {
        window.trace.push('draw ' + x + ',' + y);
        return draw.apply(this, arguments);
      };
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) { if (d === 'ack') window.trace.push('ack'); return send.call(this, d); };
    });
    const broken = Buffer.concat([small.subarray(0, 9), Buffer.from('not a jpeg')]);
    ws.sendBinary(big);
    ws.sendBinary(broken);
    ws.sendBinary(small);
    ws.sendBinary([0x45]);
    await ws.waitFor((m) => m === 'ack');
    assert.deepEqual(await page.evaluate(() => window.trace), ['draw 0,0', 'draw 40,30', 'ack']);
    assert.deepEqual(page.errors, []);
  });
});

test('viewer input events', async () => {
  await withMock({ state: viewState(), onSocket: (ws) => ws.sendJSON(hello) }, async (mock) => {
    const { page, ws } = await openViewer(mock);
    const next = async (n) => { await until(() => ws.inputs().length >= n); return ws.inputs()[n - 1]; };
    let sent = 0;

    ws.sendJSON({ t: 'size', w: 1280, h: 720, displays: 3, display: 2 });
    await page.waitForSelector('#dispBtn:not([hidden])');
    assert.equal(await page.textContent('#dispBtn'), 'Screen 3 / 3');
    await page.click('#dispBtn');
    assert.deepEqual(await next(++sent), { t: 'disp', d: 0 });

    for (const [deltaY, deltaMode, d] of [[3, 1, -120], [-100, 0, 100], [5000, 0, -1200], [-90, 1, 1200]]) {
      await page.$eval('#screen', (c, [dy, dm]) =>
        c.dispatchEvent(new WheelEvent('wheel', { deltaY: dy, deltaMode: dm, bubbles: true, cancelable: true })), [deltaY, deltaMode]);
      assert.deepEqual(await next(++sent), { t: 'wh', d });
    }

    const r = await page.$eval('#screen', (c) => { const b = c.getBoundingClientRect(); return { l: b.left, t: b.top, w: b.width, h: b.height }; });
    await page.$eval('#screen', (c, x) =>
      c.dispatchEvent(new MouseEvent('mousemove', { clientX: x.l + x.w, clientY: x.t + x.h / 2, bubbles: true })), r);
    const mm = await next(++sent);
    assert.equal(mm.t, 'mm');
    assert.equal(mm.x, 1);
    assert.ok(Math.abs(mm.y - 0.5) < 0.01);

    await page.mouse.move(r.l + r.w / 4, r.t + r.h / 4);
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    const ev = ws.inputs().slice(sent);
    const md = await until(() => ws.inputs().find((e) => e.t === 'md'));
    const mu = await until(() => ws.inputs().find((e) => e.t === 'mu'));
    assert.equal(md.b, 2);
    assert.equal(mu.b, 2);
    assert.ok(Math.abs(md.x - 0.25) < 0.01 && Math.abs(md.y - 0.25) < 0.01, JSON.stringify(ev));
    sent = ws.inputs().length;

    await page.focus('#stage');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyA');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const keys = await until(async () => {
      const k = ws.inputs().slice(sent).filter((e) => e.t === 'kd' || e.t === 'ku');
      return k.length >= 4 && k;
    });
    assert.deepEqual(keys.map((e) => e.t + ' ' + e.code),
      ['kd ShiftLeft', 'kd KeyA', 'ku KeyA', 'ku ShiftLeft']);
    assert.deepEqual(page.errors, []);
  });
});

test('viewer shows why it ends and goes home', async () => {
  for (const [onSocket, reason] of [
    [(ws) => { ws.sendJSON(hello); ws.sendJSON({ t: 'end', reason: 'The other side ended the session' }); }, 'The other side ended the session'],
    [undefined, 'Disconnected'],
  ]) {
    await withMock({ state: baseState(), onSocket }, async (mock) => {
      const context = await browser.newContext({ viewport: VIEWPORT });
      const page = await context.newPage();
      const t0 = Date.now();
      await page.goto(mock.origin + '/view.html#' + mock.token);
      await page.waitForSelector('#toast:not([hidden])');
      assert.equal(await page.textContent('#toast'), reason + ' - going back...');
      await page.waitForURL(mock.origin + '/', { timeout: 4000 });
      assert.ok(Date.now() - t0 >= 1700, 'left too early');
      await context.close();
    });
  }
});

test('files go to the upload route from both pages', async () => {
  await withMock({ state: viewState(), onSocket: (ws) => ws.sendJSON(hello) }, async (mock) => {
    const { page } = await openViewer(mock);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['hello world'], 'notes & plans.txt'));
      dt.items.add(new File([new Uint8Array(70000)], 'zeros.bin'));
      const stage = document.getElementById('stage');
      stage.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      window.overlayShown = !document.getElementById('drop').hidden;
      stage.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.evaluate(() => window.overlayShown), true);
    assert.equal(await page.isHidden('#drop'), true);
    assert.equal(await page.textContent('#toast'), 'Sending 2 file(s)...');
    await until(() => mock.callsTo('/api/sendfile').length === 2);
    assert.deepEqual(mock.callsTo('/api/sendfile').map((c) => [c.query, c.bytes]), [
      [{ side: 'view', name: 'notes & plans.txt', size: '11' }, 11],
      [{ side: 'view', name: 'zeros.bin', size: '70000' }, 70000],
    ]);

    await page.setInputFiles('#picker', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') });
    await until(() => mock.callsTo('/api/sendfile').length === 3);
    assert.deepEqual(mock.callsTo('/api/sendfile')[2].query, { side: 'view', name: 'a.txt', size: '3' });

    mock.state = { ...baseState(), host: { peer: 'LAPTOP-ANNA', peer_id: '731024586', secs: 5 } };
    await page.goto(mock.origin + '/');
    await page.waitForSelector('#hostBox:not([hidden])');
    await page.setInputFiles('#hostPicker', { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('abcd') });
    await until(() => mock.callsTo('/api/sendfile').length === 4);
    assert.deepEqual(mock.callsTo('/api/sendfile')[3].query, { side: 'host', name: 'b.txt', size: '4' });
  });
});

const NOT_RUNNING = 'Yarvo is not running. Start Yarvo again to use this window.';

// Resolves once the page has had n more answers to its state polls.
async function polls(mock, n) {
  const want = mock.polls + n;
  await until(() => mock.polls >= want);
}

test('the home page says when Yarvo stops answering and comes back by itself', async () => {
  // A stuck program is found by the poll's time-out; the test shortens it.
  for (const mode of ['refuse', 'hang']) {
    const state = { ...baseState(), host: { peer: 'LAPTOP-ANNA', peer_id: '731024586', secs: 75 } };
    await withMock({ state: () => state }, async (mock) => {
      const page = await openPage(mock, '/', { init: () => { window.yarvoTiming = { stateTimeout: 500 }; } });
      await page.waitForSelector('#hostBox:not([hidden])');
      if (mode === 'refuse') mock.kill(); else mock.down = 'hang';
      await page.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
      assert.equal(await page.textContent('#goneText'), NOT_RUNNING);
      assert.equal(await page.isHidden('#hostBox'), true, 'still says somebody is connected');
      assert.equal(await page.textContent('#netText'), 'Yarvo is not running');
      const live = () => page.evaluate(() => {
        document.getElementById('peerId').focus();
        return document.activeElement.id === 'peerId' && !document.querySelector('.frame').inert;
      });
      assert.equal(await live(), false, 'controls still usable');

      state.host.secs = 76;
      mock.down = false;
      await page.waitForSelector('#gone', { state: 'hidden', timeout: 8000 });
      await page.waitForSelector('#hostBox:not([hidden])');
      assert.equal(await page.textContent('#hostTime'), '1:16');
      assert.equal(await page.textContent('#netText'), 'Online - direct connections');
      assert.equal(await live(), true);
      assert.deepEqual(page.errors, []);
    });
  }
});

test('the viewer page shows a lost program instead of a frozen picture', async () => {
  // Back again with the session still on, the page shows it again; without
  // it, the home page says how it ended.
  for (const held of [true, false]) {
    let st = viewState();
    await withMock({ state: () => st, onSocket: (ws) => ws.sendJSON(hello) }, async (mock) => {
      const { page } = await openViewer(mock);
      mock.kill();
      await page.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
      assert.equal(await page.textContent('#goneText'), NOT_RUNNING);
      assert.equal(await page.$eval('#screen', (c) => getComputedStyle(c).visibility), 'hidden');
      assert.equal(await page.isDisabled('#endBtn'), true);
      assert.equal(await page.isHidden('#toast'), true);
      if (!held) st = baseState();
      mock.down = false;
      if (held) {
        await until(() => mock.sockets.length === 2, 8000);
        await page.waitForSelector('#gone', { state: 'hidden' });
        assert.equal(await page.textContent('#peer'), 'OFFICE-PC (915 273 648)');
      } else {
        await page.waitForURL(mock.origin + '/', { timeout: 8000 });
      }
      assert.deepEqual(page.errors, []);
    });
  }
});

test('a viewer page replaced by another window stays put and says so', async () => {
  await withMock({ state: viewState(), onSocket: (ws) => ws.sendJSON(hello) }, async (mock) => {
    const { page, ws } = await openViewer(mock);
    ws.close();
    await page.waitForSelector('#gone:not([hidden])', { timeout: 8000 });
    assert.equal(await page.textContent('#goneText'), 'This session is shown in another window now.');
    await polls(mock, 2);
    assert.equal(page.url(), mock.origin + '/view.html');
    assert.equal(mock.sockets.length, 1, 'took the session back');
    await page.click('#goneHere');
    await until(() => mock.sockets.length === 2);
    await page.waitForSelector('#gone', { state: 'hidden' });
  });
});

test('home page notes: network sentence, wrong passwords, direct address', async () => {
  let st = baseState();
  await withMock({ state: () => st }, async (mock) => {
    const page = await openPage(mock, '/', { permissions: ['clipboard-read', 'clipboard-write'] });
    await page.waitForSelector('body:not(.booting)');
    const portTaken = 'Port 7002 is in use by another program: nobody can connect to this PC (direct test mode).';
    const cases = [
      { st: { net_ok: false, net: portTaken, direct: '127.0.0.1:7002' },
        net: portTaken, guess: null, label: 'Your address (direct test mode)', id: '127.0.0.1:7002',
        copy: 'Yarvo ID: 127.0.0.1:7002\nPassword: k7m2xq' },
      // The sign-in bar already says why this PC is not online.
      { st: { net_ok: false, net: 'Signed out - sign in to go online', acct: { need: true, in: false } },
        net: null, guess: null, label: 'Your ID', id: '482 913 675', copy: 'Yarvo ID: 482 913 675\nPassword: k7m2xq' },
      { st: { guesses: { n: 1, addrs: ['127.0.0.2'], limited: false } },
        net: null, guess: '1 wrong password was tried for this PC in the last 5 minutes, from 127.0.0.2.' },
      { st: { guesses: { n: 23, addrs: ['127.0.0.4', '127.0.0.3', '127.0.0.2'], limited: true } },
        net: null, guess: '23 wrong passwords were tried for this PC in the last 5 minutes, from 127.0.0.4, ' +
          '127.0.0.3 and 127.0.0.2. Yarvo is slowing down password checks for this PC: at most one every 3 seconds.' },
    ];
    for (const c of cases) {
      st = { ...baseState(), ...c.st };
      await polls(mock, 2);
      const got = await page.evaluate(() => ({
        net: document.getElementById('netBox').hidden ? null : document.getElementById('netSentence').textContent,
        guess: document.getElementById('guessBox').hidden ? null : document.getElementById('guessText').textContent,
        status: document.getElementById('netText').textContent,
        green: document.getElementById('netDot').classList.contains('dot-ok'),
        label: document.getElementById('myIdLabel').textContent,
        id: document.getElementById('myId').textContent,
      }));
      assert.equal(got.net, c.net);
      assert.equal(got.guess, c.guess);
      assert.equal(got.status, st.net);
      assert.equal(got.green, st.net_ok);
      if (c.label) {
        assert.equal(got.label, c.label);
        assert.equal(got.id, c.id);
        await page.click('#copyBtn');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), c.copy);
      }
    }
    await page.click('#guessNewPass');
    await until(() => mock.callsTo('/api/newpass').length === 1);
    assert.deepEqual(page.errors, []);
  });
});

test('the end reason stays until dismissed or a new connect', async () => {
  const state = { ...baseState(), ended: { reason: 'The connection to the other PC was lost. The transfer of report.pdf was cut off.', seq: 3 } };
  let release;
  const answers = {
    '/api/endseen': () => { delete state.ended; return { ok: true }; },
    '/api/connect': () => { delete state.ended; return new Promise((r) => { release = r; }); },
  };
  await withMock({ state: () => state, answers }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('#endedBox:not([hidden])');
    assert.equal(await page.textContent('#endedText'), state.ended.reason);
    await polls(mock, 3);
    assert.equal(await page.isVisible('#endedBox'), true);

    // Hidden at once, even if a poll already under way still carries it.
    mock.answers['/api/endseen'] = () => new Promise((r) => setTimeout(() => { delete state.ended; r({ ok: true }); }, 1500));
    await page.click('#endedOk');
    assert.equal(await page.isHidden('#endedBox'), true);
    await polls(mock, 1);
    assert.equal(await page.isHidden('#endedBox'), true);
    await until(() => !state.ended);

    state.ended = { reason: 'The other side ended the session', seq: 4 };
    await page.waitForSelector('#endedBox:not([hidden])');
    await page.fill('#peerId', '987654321');
    await page.click('#connectBtn');
    assert.equal(await page.isHidden('#endedBox'), true);
    await until(() => release);
    release({ error: 'The other side did not accept.' });
    await page.waitForSelector('#connectBtn:not([disabled])');
    await polls(mock, 2);
    assert.equal(await page.isHidden('#endedBox'), true);
    assert.deepEqual(mock.callsTo('/api/endseen').length, 1);
  });
});

test('a connect waiting for the answer can be cancelled', async () => {
  let release;
  const answers = {
    '/api/connect': () => new Promise((r) => { release = r; }),
    '/api/connectcancel': () => { release({ cancelled: true }); return { ok: true }; },
  };
  await withMock({ state: baseState(), answers }, async (mock) => {
    const page = await openPage(mock);
    await page.fill('#peerId', '987654321');
    await page.click('#connectBtn');
    await page.waitForSelector('#connectModal:not([hidden])');
    assert.equal(await page.textContent('#connectTitle'), 'Waiting for them to accept...');
    assert.equal(await page.textContent('#connectInfo'), 'The person at 987 654 321 is asked to accept this connection.');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#connectModal', { state: 'hidden' });
    await page.waitForSelector('#connectBtn:not([disabled])');
    assert.equal(mock.callsTo('/api/connectcancel').length, 1);
    assert.equal(await page.textContent('#connectBtn'), 'Connect');
    assert.equal(await page.textContent('#connectErr'), '');
    assert.equal(page.url(), mock.origin + '/');
    assert.equal(await page.evaluate(() => localStorage.getItem('recent')), null);
  });
});

// Edges of an element, for checking what covers what.
const box = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  return { l: r.left, r: r.right, cut: e.scrollWidth > e.clientWidth, ellipsis: getComputedStyle(e).textOverflow === 'ellipsis' };
});

test('long names end in an ellipsis and cover nothing', async () => {
  const long = 'Workstation of the accounting department on the third floor, left corner by the window, '.repeat(3);
  await withMock({ state: viewState(), onSocket: (ws) => ws.sendJSON({ ...hello, peer: long, displays: 2 }) }, async (mock) => {
    const { page } = await openViewer(mock);
    await until(async () => /fps/.test(await page.textContent('#status')));
    const peer = await box(page, '#peer'), status = await box(page, '#status'), disp = await box(page, '#dispBtn');
    assert.ok(peer.cut && peer.ellipsis, 'the name is not cut with an ellipsis');
    assert.ok(!status.cut && peer.r <= status.l && status.r <= disp.l, 'the status line is covered');
  });

  const state = { ...baseState(), host: { peer: long, peer_id: '731024586', secs: 5 }, pending: { name: long, id: '731024586' } };
  await withMock({ state }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('#hostBox:not([hidden])');
    const who = await box(page, '#hostWho'), time = await box(page, '#hostTime');
    assert.ok(who.cut && who.ellipsis, 'the viewer\'s name is not cut');
    assert.ok(who.r < time.l, 'the name runs into the time');
    assert.match(await page.evaluate(() => document.querySelector('.host-text').innerText), /is connected to this PC$/);
    const name = await box(page, '#pendName'), dlg = await box(page, '#pendingModal .dialog');
    assert.ok(name.cut && name.ellipsis && name.r <= dlg.r, 'the asking name leaves the dialog');
  });
});

test('texts from the program are shown as text', async () => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const state = { ...baseState(), net_ok: false, net: evil, host: { peer: evil, peer_id: evil, secs: 1, path: evil },
    pending: { name: evil, id: '1' }, guesses: { n: 2, addrs: [evil], limited: false }, ended: { reason: evil, seq: 1 },
    direct: evil };
  await withMock({ state }, async (mock) => {
    const page = await openPage(mock);
    await page.waitForSelector('#endedBox:not([hidden])');
    for (const [sel, want] of [['#netSentence', evil], ['#hostWho', `${evil} (${evil}) [${evil}]`], ['#pendName', evil],
                               ['#endedText', evil], ['#myId', evil]]) {
      assert.equal(await page.textContent(sel), want);
    }
    assert.match(await page.textContent('#guessText'), /from <img src=x/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
  });
  await withMock({ state: viewState(), onSocket: (ws) => { ws.sendJSON({ ...hello, peer: evil }); ws.sendJSON({ t: 'end', reason: evil }); } },
    async (mock) => {
      const context = await browser.newContext({ viewport: VIEWPORT });
      const page = await context.newPage();
      await page.goto(mock.origin + '/view.html#' + mock.token);
      await page.waitForSelector('#toast:not([hidden])');
      assert.equal(await page.textContent('#toast'), evil + ' - going back...');
      assert.equal(await page.textContent('#peer'), evil + ' (915 273 648)');
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned || 0)), 0);
      await context.close();
    });
});
