// Pictures of the session across the lab, as the two users see it: A's
// viewer page once its status line names the path, and B's home page with
// the incoming session and its path. Fails when either never shows one.
//   node shot.mjs A_URL B_URL PATH OUT_DIR
import path from 'node:path';
import { chromium } from '../e2e/node_modules/playwright-core/index.mjs';

const [aURL, bURL, want, out] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--no-sandbox'],
});
try {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 860 } });
  const a = await ctx.newPage();
  const u = new URL(aURL);
  await a.goto(u.origin + '/view.html' + u.hash);
  await a.waitForFunction((w) => (document.getElementById('status') || {}).textContent.includes(w), want,
    { timeout: 20000 });
  await a.screenshot({ path: path.join(out, 'lab-view.png') });
  const b = await ctx.newPage();
  await b.goto(bURL);
  await b.waitForFunction((w) => (document.getElementById('hostWho') || {}).textContent.includes('[' + w + ']'), want,
    { timeout: 20000 });
  await b.screenshot({ path: path.join(out, 'lab-host-home.png') });
} finally {
  await browser.close();
}
