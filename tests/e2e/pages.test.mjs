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
async function openPage(mock, where = '/') {
  const context = await browser.newContext({ viewport: VIEWPORT });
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
    await page.waitForTimeout(100);
    await page.screenshot({ path: path.join(outDir, 'view-toast.png') });
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });
});
