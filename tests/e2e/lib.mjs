// Helpers the browser tests share: waiting, free ports, a private X display
// and the headless chromium they drive.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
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

// A port below the kernel's ephemeral range (32768 and up here), free when
// asked: a port the kernel hands out for listen(0) can be taken as the source
// port of any outgoing connection (chromium makes many) before the program
// under test binds it. Each process walks its own random stretch.
let nextPort = 20000 + Math.floor(Math.random() * 12000);
function tryListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}
export async function freePort() {
  for (;;) {
    const p = nextPort;
    nextPort = nextPort >= 31999 ? 20000 : nextPort + 1;
    if (await tryListen(p)) return p;
  }
}

// A private Xvfb; its process goes in started (the caller ends those), the
// promise gives its display name.
// Ends what a test file started, newest first: each gets SIGTERM (after
// SIGCONT, in case a test stopped it) and a few seconds to save its state,
// then SIGKILL.
export async function stopAll(started, grace = 3000) {
  for (const p of started.reverse()) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGCONT');
    p.kill('SIGTERM');
    await Promise.race([gone, sleep(grace)]);
    p.kill('SIGKILL');
  }
}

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

// Starts the program in the direct test mode on display, in a folder of
// run.sh's work folder (run.sh removes it, and keeps the logs of when a test
// fails); its process goes in started; extra: more environment. The
// program's browser launch only records the UI link, which url then holds.
// config: settings the program finds in its data folder at start (its name).
// direct null: a PC of the Yarvo network rather than the direct test mode.
// program: another build of the program (run.sh's yarvo by default).
export async function startInstance(started, name, direct, display, extra = {}, config = null,
                                    program = process.env.E2E_YARVO) {
  const env = process.env;
  const dir = fs.mkdtempSync(path.join(env.E2E_WORK, 'x-' + name + '-'));
  for (const d of ['home', 'data', 'config', 'cache']) fs.mkdirSync(path.join(dir, d));
  if (config) fs.writeFileSync(path.join(dir, 'data', 'config.json'), JSON.stringify(config));
  const record = path.join(dir, 'url');
  const out = fs.openSync(path.join(dir, 'out'), 'w');
  const mode = direct === null ? [] : ['-direct', String(direct)];
  const proc = spawn(program, [...mode, '-data', path.join(dir, 'data'), '-browser'], {
    env: { ...env, HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'config'),
           XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_DATA_HOME: path.join(dir, 'home', '.local', 'share'),
           DISPLAY: display, PATH: path.join(env.E2E_WORK, 'bin') + ':' + env.PATH,
           YARVO_E2E_RECORD: record, ...extra },
    stdio: ['ignore', out, out],
  });
  fs.closeSync(out);
  started.push(proc);
  const url = await until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim(), name + "'s UI link", 20000);
  return { proc, url, name, display, dir, home: path.join(dir, 'home'),
    addr: direct === null ? null : String(direct).includes(':') ? String(direct) : '127.0.0.1:' + direct,
    // A clean end lets the sanitizers report; a kill is the crash a user sees.
    stop: (sig = 'SIGTERM') => new Promise((resolve) => {
      if (proc.exitCode !== null || proc.signalCode !== null) { resolve(); return; }
      proc.once('exit', () => resolve());
      proc.kill(sig);
    }) };
}
