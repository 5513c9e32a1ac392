// What the browser benchmarks share: Debian's chromium through the browser
// tests' playwright-core, private Xvfb displays, and instances of the program
// in the direct test mode whose own browser launch only records the UI link.
// Every process started here is killed when node exits.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'tests', 'e2e', 'package.json'));
let chromium = null;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  // scripts/setup.sh installs it for the browser tests; each benchmark says so.
}

const env = process.env;
export const started = [];
process.on('exit', () => { for (const p of started) try { p.kill('SIGKILL'); } catch (e) { /* gone */ } });
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    let v;
    try { v = await fn(); } catch (e) { v = undefined; }
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

export function startX(geometry = '1280x800x24', extra = []) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', geometry, '-nolisten', 'tcp', '-noreset', ...extra],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    started.push(x);
    let got = '';
    x.stdio[3].on('data', (d) => { got += d; if (got.includes('\n')) resolve(':' + got.trim()); });
    x.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
}

// The program's own browser launch lands in a file instead of a window.
export function fakeBrowser(work) {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'chromium'),
    '#!/bin/sh\nfor a in "$@"; do case "$a" in --app=*) printf \'%s\\n\' "${a#--app=}" >"$YARVO_E2E_RECORD" ;; esac; done\n',
    { mode: 0o755 });
  return bin;
}

// env.YARVO in the direct test mode on display, in work/name; fakeBrowser(work) first.
export async function startYarvo(work, name, display) {
  const dir = path.join(work, name);
  for (const d of ['home', 'data', 'config', 'cache']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  const port = await freePort();
  const record = path.join(dir, 'url');
  const out = fs.openSync(path.join(dir, 'out'), 'w');
  const proc = spawn(env.YARVO, ['-direct', String(port), '-data', path.join(dir, 'data'), '-browser'], {
    env: { ...env, HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'config'),
           XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_DATA_HOME: path.join(dir, 'home', '.local', 'share'),
           DISPLAY: display, PATH: path.join(work, 'bin') + ':' + env.PATH, YARVO_E2E_RECORD: record },
    stdio: ['ignore', out, out],
  });
  fs.closeSync(out);
  started.push(proc);
  const url = await until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim(), name + "'s UI link", 20000);
  return { proc, url, addr: '127.0.0.1:' + port };
}

export async function state(url) {
  const u = new URL(url);
  const r = await fetch(u.origin + '/api/state', { headers: { 'X-Token': u.hash.slice(1) } });
  return r.json();
}

// Debian's chromium (or $CHROMIUM) for a benchmark named name, once the
// binaries it needs ([[ENV, what], ...]) are built; null, having said why,
// when something is missing.
export async function launchFor(name, needs) {
  for (const [k, what] of needs)
    if (!env[k] || !fs.existsSync(env[k])) { console.log(`${name}: skipped, ${what} is not built (${k})`); return null; }
  if (!chromium) { console.log(`${name}: skipped, no playwright-core in tests/e2e (run scripts/setup.sh)`); return null; }
  const exe = env.CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(exe)) { console.log(`${name}: skipped, no chromium at ${exe}`); return null; }
  return chromium.launch({
    executablePath: exe,
    headless: true,
    // The sandbox needs a user of its own; only root goes without it.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// A's home page in page connects to B with B's session password; back once
// the viewer page has loaded.
export async function openViewer(page, a, b) {
  await page.goto(a.url);
  await until(async () => (await page.textContent('#myId')).trim() !== '--- --- ---', 'the home page');
  await page.fill('#peerId', b.addr);
  await page.fill('#peerPass', (await state(b.url)).pass);
  await page.click('#connectBtn');
  await until(() => page.url().endsWith('/view.html'), 'the viewer page');
  await page.waitForLoadState();
}
