// The page states a real program cannot be brought into in a test, played
// by mockserver.mjs with the real program's state record under the fields
// they change, so the stand-in cannot drift from it by much:
// - a tile that is not a JPEG, and the order of tiles against the "ack"
//   (the host never sends a broken tile);
// - signed in to an account (needs the account service and an OpenID
//   provider; signed out is tested against the real program);
// - wrong passwords from several addresses and the slowed-down checks (the
//   viewer always dials from 127.0.0.1; 20 and more tries take minutes);
// - an end reason still on its way in a poll after the user dismissed it
//   (needs an answer held back at a chosen moment);
// - markup in every text the program sends (network sentence, path, end
//   reason, address); a peer's name, which another PC chooses, is checked
//   against the real program in pages.test.mjs.
// Everything else of the pages is tested against the real program there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { desktopHTML } from './desktop.mjs';
import { freePort, launchBrowser, parts, startInstance, startXvfb, until } from './lib.mjs';
import { startMock } from './mockserver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, 'out');
const VIEWPORT = { width: 1180, height: 860 };
const env = process.env;
const skip = !env.E2E_WORK ? 'needs the work folder that run.sh makes' : false;

const started = [];
let browser, realRecord;

// The stand-in answers with a real program's state record, changed only
// where a test says: one instance gives it.
before(async () => {
  if (skip) return;
  fs.mkdirSync(outDir, { recursive: true });
  browser = await launchBrowser();
  const pc = await startInstance(started, 'standin-record', await freePort(), await startXvfb(started), {}, { name: 'STUDIO-PC' });
  const { origin, token } = parts(pc.url);
  // What a networked PC's record looks like: no typed address.
  const { direct, ...rest } = await (await fetch(origin + '/api/state', { headers: { 'X-Token': token } })).json();
  realRecord = rest;
  await pc.stop();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of started.reverse()) p.kill('SIGKILL');
});

// The real program's record with the stand-in's changes over it.
const mockState = (over = {}) => ({ ...realRecord, ...over });

async function withMock(opts, fn) {
  const mock = await startMock(opts);
  try { await fn(mock); } finally { await mock.close(); }
}

// A page on the stand-in, with the same notes as openPage.
async function openMockPage(mock, where = '/', opts = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, permissions: opts.permissions || [] });
  const page = await context.newPage();
  page.foreign = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(mock.origin) && !u.startsWith('data:') && !u.startsWith('blob:') && !u.startsWith('ws://' + mock.host)) page.foreign.push(u);
  });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (opts.init) await context.addInitScript(opts.init);
  await page.goto(where === '/' ? mock.link : mock.origin + where + '#' + mock.token);
  return page;
}

// Resolves once the page has had n more answers to its state polls.
async function polls(mock, n) {
  const want = mock.polls + n;
  await until(() => mock.polls >= want, n + ' state polls');
}

const viewState = () => mockState({ view: { id: '915273648', peer: 'OFFICE-PC', w: 1280, h: 720, path: '', files: [], chat: [], quality: 0 } });
const hello = { t: 'hello', w: 1280, h: 720, peer: 'OFFICE-PC', id: '915273648', displays: 1, display: 0 };

// A plausible remote desktop, cut into JPEG tile records the way the host sends them.
async function desktopTiles(w, h, cols, rows) {
  const context = await browser.newContext({ viewport: { width: w, height: h } });
  const page = await context.newPage();
  await page.setContent(desktopHTML(w, h));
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

test('screenshot of a PC signed in to its account', { skip }, async () => {
  const states = {
    'account-in': mockState({ fixed: true, background: true, autostart: true,
      acct: { need: true, in: true, name: 'Anna Berg', email: 'anna.berg@example.com', busy: false, err: '' } }),
    // The server refused this PC for one of its limits: its sentence is the status.
    'account-limited': mockState({ net_ok: false, net: 'Too many new PCs for this account in the last hour. Try again later.',
      acct: { need: true, in: true, name: 'Anna Berg', email: 'anna.berg@example.com', busy: false, err: '' } }),
  };
  for (const [name, st] of Object.entries(states)) {
    await withMock({ state: st }, async (mock) => {
      const page = await openMockPage(mock);
      await page.waitForSelector('body:not(.booting)');
      if (name === 'account-in') await page.click('.side-btn[data-page="account"]');
      await polls(mock, 1);
      assert.equal(await page.textContent('#netText'), st.net);
      await page.screenshot({ path: path.join(outDir, `home-${name}.png`) });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

// Signed in, phone mode on, and a Yarvo server without a room domain: the
// home page gives the server's own sentence (signing in again would not help).
test('phone mode with a server that relays no accounts shows why', { skip }, async () => {
  const why = 'This Yarvo server has no room domain, so it cannot relay phones for accounts';
  const st = mockState({
    acct: { need: true, in: true, name: 'Anna Berg', email: 'anna.berg@example.com', busy: false, err: '' },
    phone: { on: true, port: 7402, fixed: false, pin: '482913', urls: ['http://192.168.1.20:7402'], qrs: [],
      net: { status: 'offline', err: why } } });
  await withMock({ state: st }, async (mock) => {
    const page = await openMockPage(mock);
    await page.waitForSelector('body:not(.booting)');
    await page.click('.side-btn[data-page="phone"]');
    await polls(mock, 1);
    assert.equal(await page.textContent('#phoneNet'), 'Internet link: not available now (' + why + '). Same Wi-Fi still works.');
    assert.ok(await page.isHidden('#phonePublic'));
    await page.screenshot({ path: path.join(outDir, 'phone-no-room-domain.png') });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('tiles are drawn in arrival order before the update is acknowledged', { skip }, async () => {
  const [big] = await desktopTiles(1280, 720, 1, 1);
  const small = (await desktopTiles(16, 16, 1, 1))[0];
  small.writeUInt16BE(40, 1);
  small.writeUInt16BE(30, 3);
  await withMock({ state: viewState(), onSocket: (ws) => ws.sendJSON(hello) }, async (mock) => {
    const page = await openMockPage(mock, '/view.html', { init: () => {
      window.trace = [];
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (img, x, y) {
        window.trace.push('draw ' + x + ',' + y);
        return draw.apply(this, arguments);
      };
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) { if (d === 'ack') window.trace.push('ack'); return send.call(this, d); };
    } });
    await until(() => mock.sockets.length, 'the page\'s socket');
    const ws = mock.sockets[0];
    await page.waitForFunction(() => document.getElementById('peer').textContent !== 'Connecting...');
    const broken = Buffer.concat([small.subarray(0, 9), Buffer.from('not a jpeg')]);
    ws.sendBinary(big);
    ws.sendBinary(broken);
    ws.sendBinary(small);
    ws.sendBinary([0x45]);
    await ws.waitFor((m) => m === 'ack');
    assert.deepEqual(await page.evaluate(() => window.trace), ['draw 0,0', 'draw 40,30', 'ack']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('home page notes: wrong passwords from one and from several addresses', { skip }, async () => {
  let st = mockState();
  await withMock({ state: () => st }, async (mock) => {
    const page = await openMockPage(mock);
    await page.waitForSelector('body:not(.booting)');
    const cases = [
      { st: { guesses: { n: 1, addrs: ['127.0.0.2'], limited: false } },
        net: null, guess: '1 wrong password was tried for this PC in the last 5 minutes, from 127.0.0.2.' },
      { st: { guesses: { n: 23, addrs: ['127.0.0.4', '127.0.0.3', '127.0.0.2'], limited: true } },
        net: null, guess: '23 wrong passwords were tried for this PC in the last 5 minutes, from 127.0.0.4, ' +
          '127.0.0.3 and 127.0.0.2. Yarvo is slowing down password checks for this PC: at most one every 3 seconds.' },
      // On the overlay the node is proven; what a caller calls itself is only its word.
      { st: { guesses: { n: 3, addrs: ['100.77.7.1', '100.77.7.2'], limited: false,
          from: ['ID 938 923 810 (someone calling themselves "vm")', '100.77.7.2'] } },
        net: null, guess: '3 wrong passwords were tried for this PC in the last 5 minutes, from ID 938 923 810 ' +
          '(someone calling themselves "vm") and 100.77.7.2.' },
    ];
    for (const c of cases) {
      st = mockState(c.st);
      await polls(mock, 2);
      const got = await page.evaluate(() => ({
        net: document.getElementById('netBox').hidden ? null : document.getElementById('netSentence').textContent,
        guess: document.getElementById('guessBox').hidden ? null : document.getElementById('guessText').textContent,
        status: document.getElementById('netText').textContent,
        green: document.getElementById('netDot').classList.contains('dot-ok'),
      }));
      assert.equal(got.net, c.net);
      assert.equal(got.guess, c.guess);
      assert.equal(got.status, st.net);
      assert.equal(got.green, st.net_ok);
    }
    await page.click('#guessNewPass');
    await until(() => mock.callsTo('/api/newpass').length === 1, 'a new password asked for');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('a dismissed end reason stays hidden while a poll already under way still carries it', { skip }, async () => {
  const state = mockState({ ended: { reason: 'The connection to the other PC was lost. The transfer of report.pdf was cut off.', seq: 3, kind: 'lost', retry: false } });
  let answered;
  const answers = {
    // The program answers the dismissal late; polls meanwhile still carry the reason.
    '/api/endseen': () => new Promise((r) => { answered = () => { delete state.ended; r({ ok: true }); }; }),
  };
  await withMock({ state: () => state, answers }, async (mock) => {
    const page = await openMockPage(mock);
    await page.waitForSelector('#endedBox:not([hidden])');
    assert.equal(await page.textContent('#endedText'), state.ended.reason);
    await page.click('#endedOk');
    assert.equal(await page.isHidden('#endedBox'), true);
    await until(() => answered, 'the dismissal at the program');
    await polls(mock, 2);
    assert.equal(await page.isHidden('#endedBox'), true);
    answered();
    await polls(mock, 1);
    assert.equal(await page.isHidden('#endedBox'), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('texts from the program are shown as text', { skip }, async () => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const state = mockState({ net_ok: false, net: evil, host: { peer: evil, peer_id: evil, secs: 1, path: evil, files: [], chat: [] },
    pending: { name: evil, id: '1' }, guesses: { n: 2, addrs: [evil], limited: false }, ended: { reason: evil, seq: 1, kind: '', retry: false },
    direct: evil });
  await withMock({ state }, async (mock) => {
    const page = await openMockPage(mock);
    await page.waitForSelector('#endedBox:not([hidden])');
    for (const [sel, want] of [['#netSentence', evil], ['#hostWho', `${evil} (${evil}) [${evil}]`], ['#pendName', evil],
                               ['#endedText', evil]]) {
      assert.equal(await page.textContent(sel), want);
    }
    // A direct port that could not be opened is no address to offer.
    assert.equal(await page.textContent('#myId'), '---');
    assert.match(await page.textContent('#guessText'), /from <img src=x/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned || 0)), 0);
    await page.context().close();
  });
  await withMock({ state: mockState({ net_ok: true, direct: evil }) }, async (mock) => {
    const page = await openMockPage(mock);
    await page.waitForSelector('body:not(.booting)');
    await until(async () => (await page.textContent('#myId')) === evil, 'the direct address shown as text');
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned || 0)), 0);
    await page.context().close();
  });
  await withMock({ state: viewState(), onSocket: (ws) => { ws.sendJSON({ ...hello, peer: evil }); ws.sendJSON({ t: 'end', reason: evil }); } },
    async (mock) => {
      const page = await openMockPage(mock, '/view.html');
      await page.waitForSelector('#toast:not([hidden])');
      assert.equal(await page.textContent('#toast'), evil + ' - going back...');
      assert.equal(await page.textContent('#peer'), evil + ' (915 273 648)');
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned || 0)), 0);
      await page.context().close();
    });
});
