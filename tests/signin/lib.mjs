// What the sign-in tests share: waiting on a condition, a program's state
// and screenshots into the folder run.sh and local.sh name.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from '../e2e/node_modules/playwright-core/index.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// fn's first truthy answer; an error names what was awaited and the last answer.
export async function until(what, fn, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what + ' (last: ' + JSON.stringify(String(last)) + ')');
}

// pc: { origin, token } of a running program.
export async function state(pc) {
  const r = await fetch(pc.origin + '/api/state', { headers: { 'X-Token': pc.token } });
  return r.json();
}

export async function shot(page, name, fullPage = false) {
  fs.mkdirSync(process.env.SIGNIN_OUT, { recursive: true });
  await page.screenshot({ path: path.join(process.env.SIGNIN_OUT, name + '.png'), fullPage });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...(process.getuid() === 0 ? ['--no-sandbox'] : [])],
  });
}

// A context whose pages reach nothing but this machine (the provider's
// pages ask for a web font).
export async function loopbackContext(browser, viewport) {
  const context = await browser.newContext(viewport ? { viewport } : {});
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' ? route.continue() : route.abort();
  });
  return context;
}
