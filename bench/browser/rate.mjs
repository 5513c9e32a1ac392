// The update rate a user sees while part of the other PC's screen keeps
// changing: two instances of the program in the direct test mode, each on its
// own Xvfb, A's viewer page in Debian's chromium showing B's 1280 x 800
// screen, on which a 480 x 320 window repaints every 15 ms (the browser
// tests' probe with --animate, about 66 pictures a second: the most there is
// to show). The page counts every update it has drawn and acknowledged and
// every byte the socket brought; the figures are those counts over a fixed
// stretch of time, next to the rate the page's own status line reported.
//
//   node rate.mjs    (YARVO, PROBE: the binaries; RATE_SECONDS: how long, default 10)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { fakeBrowser, launchFor, openViewer, sleep, started, startX, startYarvo, until } from './harness.mjs';

const env = process.env;
const SPAN = Number(env.RATE_SECONDS || 10);
const GOAL = 12;  // updates a second for a changing region, what the viewer must keep up
const PAINTED = 1000 / 15;  // the probe's repaints a second, the ceiling

// Counts what the viewer page draws: an "ack" goes out once an update is on
// the canvas.
function countUpdates() {
  window.rate = { acks: 0, bytes: 0, status: [] };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) { if (d === 'ack') window.rate.acks++; return send.call(this, d); };
  const Orig = window.WebSocket;
  window.WebSocket = function (...a) {
    const ws = new Orig(...a);
    ws.addEventListener('message', (ev) => { if (typeof ev.data !== 'string') window.rate.bytes += ev.data.byteLength || ev.data.size || 0; });
    return ws;
  };
  window.WebSocket.prototype = Orig.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
}

async function measure(browser) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'yarvo-bench-rate-'));
  try {
    fakeBrowser(work);
    const dispB = await startX();
    const dispA = await startX();
    const anim = spawn(env.PROBE, ['--animate'], { env: { ...env, DISPLAY: dispB }, stdio: ['ignore', 'pipe', 'inherit'] });
    started.push(anim);
    let said = '';
    anim.stdout.on('data', (d) => { said += d; });
    await until(() => said.includes('ready'), 'the changing window on B');
    const b = await startYarvo(work, 'b', dispB);
    const a = await startYarvo(work, 'a', dispA);

    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await context.addInitScript(countUpdates);
    const page = await context.newPage();
    await openViewer(page, a, b);
    await until(() => page.evaluate(() => window.rate && window.rate.acks > 0), 'the first update');
    await sleep(2000);  // past the first full picture and the pace finding its level

    const before = await page.evaluate(() => ({ ...window.rate, at: performance.now() }));
    const shown = [];
    const end = Date.now() + SPAN * 1000;
    while (Date.now() < end) {
      await sleep(1000);
      const m = (await page.textContent('#status')).match(/(\d+) fps · ([\d.]+) Mbps/);
      if (m) shown.push(Number(m[1]));
    }
    const after = await page.evaluate(() => ({ ...window.rate, at: performance.now() }));
    const secs = (after.at - before.at) / 1000;
    await context.close();
    return {
      rate: (after.acks - before.acks) / secs,
      mbps: (after.bytes - before.bytes) * 8 / 1e6 / secs,
      status: shown.length ? shown.reduce((s, v) => s + v, 0) / shown.length : NaN,
      secs,
    };
  } finally {
    for (const p of started.splice(0)) { try { p.kill('SIGTERM'); } catch (e) { /* gone */ } }
    await sleep(300);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const browser = await launchFor('rate', [['YARVO', 'the program'], ['PROBE', 'browser_probe']]);
  if (!browser) return;
  try {
    const r = await measure(browser);
    console.log(`rate: a 480 x 320 region of B's 1280 x 800 screen repainted every 15 ms, A's viewer page in chromium, ${r.secs.toFixed(1)} s`);
    console.log(`  updates drawn  ${r.rate.toFixed(1)} /s  (goal ${GOAL} /s: ratio ${(r.rate / GOAL).toFixed(2)}; ` +
      `of the ${PAINTED.toFixed(0)} repaints a second: ${(r.rate / PAINTED).toFixed(2)})`);
    console.log(`  on the socket  ${r.mbps.toFixed(1)} Mbit/s, ${(r.mbps * 1e6 / 8 / Math.max(r.rate, 1e-9) / 1024).toFixed(1)} KiB an update`);
    console.log(`  status line    ${r.status.toFixed(1)} fps on average`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error('rate: ' + (e && e.stack || e)); process.exit(1); });
