// Helpers the browser tests share: waiting, free ports, a private X display
// and the headless chromium they drive.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it gives something truthy (a throw counts as not yet).
export async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    let last;
    try { last = await fn(); } catch (e) { last = undefined; }
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// A private Xvfb; its process goes in started (the caller ends those), the
// promise gives its display name.
export function startXvfb(started, size = '1280x800') {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size + 'x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    started.push(x);
    let got = '';
    x.stdio[3].on('data', (d) => { got += d; if (got.includes('\n')) resolve(':' + got.trim()); });
    x.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// The UI link's origin and token, for talking to an instance's API directly.
export function parts(url) {
  const u = new URL(url);
  return { origin: u.origin, token: u.hash.slice(1) };
}
