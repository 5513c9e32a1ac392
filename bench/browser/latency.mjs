// What the user sees: two instances of the program in the direct test mode,
// each on its own Xvfb, the viewer page of one in Debian's chromium showing
// the other's 1920 x 1080 screen. On the host's display a small block
// changes colour every 100 ms (browser_blinker); the page notes, at every
// animation frame, the colour of the block's centre on its canvas. The time
// from a change on the host to the first frame that shows its colour is the
// latency, both clocks being this machine's wall clock.
//
// Run twice: with the screen's change signal, and on a host display without
// the DAMAGE extension, where the program falls back to looking at the pace.
// The page also times its two ways of decoding a tile (createImageBitmap,
// which it uses, against an Image element), for the question whether the
// decoding is worth changing.
//
//   node latency.mjs    (YARVO, BLINKER: the binaries; CHANGES: how many, default 150)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { fakeBrowser, launchFor, openViewer, sleep, started, startX, startYarvo, until } from './harness.mjs';

const env = process.env;
const CHANGES = Number(env.CHANGES || 150);
const BLOCK = { x: 970, y: 455, size: 48 };  // inside one 64 x 64 tile
const PALETTE = [0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff, 0x000000];

function startBlinker(display) {
  const p = spawn(env.BLINKER, [BLOCK.x, BLOCK.y, BLOCK.size, CHANGES].map(String),
    { env: { ...env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
  started.push(p);
  const lines = [];
  let buf = '';
  p.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) { lines.push(buf.slice(0, i)); buf = buf.slice(i + 1); }
  });
  return { p, lines };
}

const near = (rgb, c, tol = 70) =>
  Math.abs(rgb[0] - (c >> 16)) <= tol && Math.abs(rgb[1] - ((c >> 8) & 255)) <= tol && Math.abs(rgb[2] - (c & 255)) <= tol;

function stats(v) {
  const s = [...v].sort((a, b) => a - b);
  const at = (p) => (s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN);
  return { median: at(0.5), p95: at(0.95), n: s.length };
}

// One run: fresh displays and instances, a session from A's page to B.
async function measure(browser, withSignal) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'yarvo-bench-browser-'));
  const mine = started.length;
  try {
    fakeBrowser(work);
    const dispB = await startX('1920x1080x24', withSignal ? [] : ['-extension', 'DAMAGE']);
    const dispA = await startX('1280x800x24');
    const blinker = startBlinker(dispB);
    await until(() => blinker.lines.includes('ready'), 'the blinker');
    const b = await startYarvo(work, 'b', dispB);
    const a = await startYarvo(work, 'a', dispA);

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await openViewer(page, a, b);

    // Every animation frame: the block's colour, noted when it changes.
    await page.evaluate(({ x, y }) => {
      const ctx = document.getElementById('screen').getContext('2d');
      window.seen = [];
      let last = '';
      const step = () => {
        const d = ctx.getImageData(x, y, 1, 1).data;
        const key = d[0] + ',' + d[1] + ',' + d[2];
        if (key !== last) {
          last = key;
          window.seen.push([performance.timeOrigin + performance.now(), d[0], d[1], d[2]]);
        }
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }, { x: BLOCK.x + BLOCK.size / 2, y: BLOCK.y + BLOCK.size / 2 });
    await until(async () => {
      const s = await page.evaluate(() => window.seen);
      return s.length && near(s[s.length - 1].slice(1), 0x000000, 30);
    }, "B's screen on the page");
    await sleep(1500);  // past the safety look and any repair of the first update

    blinker.p.stdin.write('go\n');
    await until(() => blinker.lines.length >= CHANGES + 1, 'the changes', CHANGES * 100 + 10000);
    await sleep(500);
    const seen = await page.evaluate(() => window.seen);
    const changes = blinker.lines.slice(1).map((l) => { const [i, c, t] = l.split(' '); return { i: +i, c: parseInt(c, 16), t: +t }; });

    // The first frame showing a change's colour, before that colour comes round again.
    const lat = [];
    for (let k = 0; k < changes.length; k++) {
      const ch = changes[k];
      const limit = k + PALETTE.length < changes.length ? changes[k + PALETTE.length].t : Infinity;
      const hit = seen.find((s) => s[0] >= ch.t && s[0] < limit && near(s.slice(1), ch.c));
      if (hit) lat.push(hit[0] - ch.t);
    }
    await page.close();
    await context.close();
    return { ...stats(lat), total: changes.length };
  } finally {
    for (const p of started.splice(mine)) { try { p.kill('SIGTERM'); } catch (e) { /* gone */ } }
    await sleep(300);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// createImageBitmap against an Image element, on JPEGs the page's canvas
// makes itself: a 64 x 64 tile (a typed character) and a full 1920 x 1080
// update. Sequential decodes, so this is the cost of one, not throughput.
async function decodeTimes(browser) {
  const page = await browser.newPage();
  await page.setContent('<canvas></canvas>');
  const out = await page.evaluate(async () => {
    async function jpeg(w, h) {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      const ctx = c.getContext('2d');
      const img = ctx.createImageData(w, h);
      for (let i = 0; i < img.data.length; i += 4) {
        const p = i / 4, x = p % w, y = Math.floor(p / w);
        img.data[i] = (x * 7 + y) & 255; img.data[i + 1] = (y * 3) & 255; img.data[i + 2] = ((x ^ y) * 5) & 255; img.data[i + 3] = 255;
      }
      ctx.putImageData(img, 0, 0);
      return new Promise((r) => c.toBlob(r, 'image/jpeg', 0.7));
    }
    const target = document.querySelector('canvas').getContext('2d');
    async function time(blob, n, how) {
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        if (how === 'bitmap') {
          const b = await createImageBitmap(blob);
          target.drawImage(b, 0, 0);
          b.close();
        } else {
          const url = URL.createObjectURL(blob);
          const im = new Image();
          im.src = url;
          await im.decode();
          target.drawImage(im, 0, 0);
          URL.revokeObjectURL(url);
        }
      }
      return (performance.now() - t0) / n;
    }
    const res = {};
    for (const [name, w, h, n] of [['tile', 64, 64, 200], ['full', 1920, 1080, 20]]) {
      const blob = await jpeg(w, h);
      await time(blob, 3, 'bitmap');
      await time(blob, 3, 'image');
      res[name] = { bitmap: await time(blob, n, 'bitmap'), image: await time(blob, n, 'image') };
    }
    return res;
  });
  await page.close();
  return out;
}

async function main() {
  const browser = await launchFor('browser', [['YARVO', 'the program'], ['BLINKER', 'browser_blinker']]);
  if (!browser) return;
  try {
    const sig = await measure(browser, true);
    const pol = await measure(browser, false);
    const f = (v) => v.toFixed(1);
    console.log('browser: change on the host -> first canvas pixel of its colour on the page (chromium, one frame');
    console.log('         of read-back resolution, ~16 ms)');
    console.log(`  change signal  median ${f(sig.median)} ms, p95 ${f(sig.p95)} ms  (${sig.n} of ${sig.total} changes seen; goal: median under 25 ms)`);
    console.log(`  polling        median ${f(pol.median)} ms, p95 ${f(pol.p95)} ms  (${pol.n} of ${pol.total} changes seen)`);
    console.log(`  median ratio signal/polling ${(sig.median / pol.median).toFixed(2)}`);
    const d = await decodeTimes(browser);
    console.log('browser: one JPEG decode and draw, createImageBitmap (the page) against Image.decode()');
    for (const k of ['tile', 'full'])
      console.log(`  ${k === 'tile' ? '64x64 tile   ' : '1920x1080    '} bitmap ${d[k].bitmap.toFixed(2)} ms, image ${d[k].image.toFixed(2)} ms, ratio ${(d[k].image / d[k].bitmap).toFixed(2)}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error('browser: ' + (e && e.stack || e)); process.exit(1); });
