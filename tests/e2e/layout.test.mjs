// Whether the pages fit the screens they are opened on: phones held upright
// (320 and 390 px), a tablet (768 px) and a laptop (1280 x 800). Layout
// depends only on the markup, the style sheets and the states the scripts put
// the pages in, so the pages are served by the stand-in with the states they
// are measured in; screenshots of each go to out/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './lib.mjs';
import { startMock } from './mockserver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const skip = !fs.existsSync(process.env.CHROMIUM || '/usr/bin/chromium') ? 'needs chromium' : false;

const PHONES = [{ width: 320, height: 568 }, { width: 390, height: 844 }];
const WIDTHS = [...PHONES, { width: 768, height: 1024 }, { width: 1280, height: 800 }];

let browser;
before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  browser = await launchBrowser();
});
after(async () => { if (browser) await browser.close(); });

async function openPage(mock, where, viewport, touch) {
  const context = await browser.newContext({ viewport, ...(touch ? { hasTouch: true, isMobile: true, deviceScaleFactor: 2 } : {}) });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(mock.origin + where + '#' + mock.token);
  return page;
}

// What sticks out of the viewport: the page's own width, and every visible
// control (button, field) of the given boxes that is not wholly on screen.
// across: only sideways, for a page that scrolls up and down.
function overflow(page, within, across = false) {
  return page.evaluate(([within, across]) => {
    const W = innerWidth, H = innerHeight, out = [];
    if (document.documentElement.scrollWidth > W) out.push('page ' + document.documentElement.scrollWidth + ' wide');
    for (const sel of within) {
      for (const el of document.querySelectorAll(sel + ' button, ' + sel + ' input, ' + sel + ' textarea')) {
        const r = el.getBoundingClientRect();
        if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
        if (r.left < -0.5 || r.right > W + 0.5 || (!across && (r.top < -0.5 || r.bottom > H + 0.5))) {
          out.push((el.id || el.textContent.trim() || el.tagName) + ' at ' + Math.round(r.left) + '..' + Math.round(r.right));
        }
      }
    }
    return out;
  }, [within, across]);
}

// The controls of sel that a tap in their middle would not reach.
function covered(page, sel) {
  return page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || (hit !== el && !el.contains(hit))) out.push((el.id || el.className) + ' under ' + (hit ? hit.id || hit.className : 'nothing'));
    }
    return out;
  }, sel);
}

const shot = (page, name) => page.screenshot({ path: path.join(outDir, 'layout-' + name + '.png') });

// The phone page once connected, in its widest state: two screens to switch
// between and the rate on the status line.
async function phoneViewer(page) {
  await page.evaluate(() => {
    document.getElementById('login').hidden = true;
    document.getElementById('viewer').hidden = false;
    const d = document.getElementById('dispBtn');
    d.hidden = false;
    d.textContent = 'Screen 1/2';
    document.getElementById('status').textContent = '30 fps \u00b7 12.4 Mbps';
  });
}

test('phone page: bars and menu fit an upright phone, every control a tap away', { skip }, async () => {
  const mock = await startMock({ state: {} });
  try {
    for (const vp of PHONES) {
      const page = await openPage(mock, '/phone.html', vp, true);
      const tag = 'phone-' + vp.width;
      assert.deepEqual(await overflow(page, ['#login']), [], tag + ' login');
      await shot(page, tag + '-login');
      await phoneViewer(page);
      await page.tap('#keysBtn');
      assert.deepEqual(await overflow(page, ['#bar', '#keys']), [], tag + ' bar and keys');
      assert.deepEqual(await covered(page, '#bar > button, #keys button'), [], tag + ' bar and keys');
      await shot(page, tag + '-keys');
      await page.tap('#keysBtn');
      // The rest is in the menu, whose buttons stand above everything else.
      assert.equal(await page.isVisible('#leaveBtn'), false, tag);
      await page.tap('#moreBtn');
      assert.deepEqual(await overflow(page, ['#bar']), [], tag + ' menu');
      assert.deepEqual(await covered(page, '#more button'), [], tag + ' menu');
      for (const id of ['rcBtn', 'zoomBtn', 'dispBtn', 'helpBtn', 'leaveBtn']) assert.ok(await page.isVisible('#' + id), tag + ' ' + id);
      await shot(page, tag + '-menu');
      // An item closes the menu; so does a touch on the picture, which the PC never sees.
      await page.tap('#zoomBtn');
      assert.equal(await page.isVisible('#more'), false, tag + ' closed by an item');
      await page.tap('#moreBtn');
      await page.evaluate(() => { window.stageTouches = 0; document.getElementById('stage').addEventListener('touchstart', () => window.stageTouches++); });
      await page.touchscreen.tap(vp.width / 2, vp.height / 3);
      assert.equal(await page.isVisible('#more'), false, tag + ' closed by the picture');
      assert.equal(await page.evaluate(() => window.stageTouches), 0, tag + ' the closing touch reached the picture');
      await page.touchscreen.tap(vp.width / 2, vp.height / 3);
      assert.equal(await page.evaluate(() => window.stageTouches), 1, tag + ' the next touch is the PC\'s');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    // Held sideways, there is room for every button in the bar itself.
    const page = await openPage(mock, '/phone.html', { width: 844, height: 390 }, true);
    await phoneViewer(page);
    assert.equal(await page.isVisible('#moreBtn'), false);
    for (const id of ['rcBtn', 'zoomBtn', 'dispBtn', 'helpBtn', 'leaveBtn', 'status']) assert.ok(await page.isVisible('#' + id), id);
    assert.deepEqual(await overflow(page, ['#bar']), []);
    assert.deepEqual(await covered(page, '#bar button'), []);
    await shot(page, 'phone-844-landscape');
    await page.context().close();
  } finally {
    await mock.close();
  }
});

// A session in the viewer with transfers running and a chat going on.
const files = [
  { id: 1, dir: 'out', name: 'holiday photos 2026.zip', size: 734003200, done: 201326592, state: 'sending', rate: 4194304, left: 127 },
  { id: 2, dir: 'in', name: 'report-final-v3.pdf', size: 5242880, done: 1048576, state: 'receiving', rate: 1048576, left: 4 },
  { id: 3, dir: 'out', name: 'notes.txt', size: 2048, done: 0, state: 'queued' },
];
const chat = Array.from({ length: 14 }, (_, i) => ({ n: i + 1, mine: i % 2 === 0, text: 'Message number ' + (i + 1) + ' about the files', at: 1767000000 + i * 30 }));
const viewState = { view: { id: '915273648', peer: 'OFFICE-PC', w: 1280, h: 720, path: '', files, chat, quality: 0 } };
const hello = { t: 'hello', w: 1280, h: 720, peer: 'OFFICE-PC', id: '915273648', displays: 2, display: 0 };

test('viewer: the chat and the transfer list never cover each other', { skip }, async () => {
  const mock = await startMock({ state: viewState, onSocket: (ws) => ws.sendJSON(hello) });
  try {
    // The laptop first: the screen this page is made for.
    for (const vp of [...WIDTHS].reverse()) {
      const page = await openPage(mock, '/view.html', vp, vp.width < 768);
      const tag = 'viewer-' + vp.width;
      await page.waitForSelector('#files .xfer-x');
      await page.click('#chatBtn');
      await page.waitForSelector('#chat:not([hidden])');
      await page.waitForFunction(() => document.querySelectorAll('#chatList .msg').length > 0);
      assert.deepEqual(await covered(page, '#files .xfer-x, #chatText, #chatSend, #chatClose'), [], tag);
      assert.deepEqual(await overflow(page, ['header', '#side']), [], tag);
      await shot(page, tag + '-chat');
      // The cancel button under the open chat does its job.
      await page.click('#files .xfer-x[data-cancel="2"]');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
    assert.ok(mock.callsTo('/api/filecancel').some((c) => c.body && c.body.id === 2 && c.body.dir === 'in'), 'the cancel reached the program');
  } finally {
    await mock.close();
  }
});

// The home page of a PC on line with a password to give: its left menu and
// each of its pages, which scroll up and down but never sideways.
test('home page: every page fits the width of the window', { skip }, async () => {
  const mock = await startMock({ state: { id: '915273648', name: 'STUDIO-PC', net_ok: true, pass: 'k7d2p9', phone: {} } });
  try {
    for (const vp of WIDTHS) {
      const page = await openPage(mock, '/', vp, vp.width < 768);
      await page.waitForSelector('body:not(.booting)');
      for (const name of ['remote', 'phone', 'files', 'options', 'account', 'about']) {
        await page.click('.side-btn[data-page="' + name + '"]');
        const tag = 'home-' + vp.width + '-' + name;
        assert.deepEqual(await overflow(page, ['.frame', '.menubar'], true), [], tag);
        await shot(page, tag);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  } finally {
    await mock.close();
  }
});
