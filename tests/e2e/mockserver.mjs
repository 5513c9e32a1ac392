// A stand-in for the program's local UI server, for the few page states a
// real program cannot be brought into in a test (standin.test.mjs lists them):
// serves ui/, guards the API with a token like the real server, answers the
// routes with the JSON a test gives it, records every call, and can play the
// "/ws" socket.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../../ui');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// A server-side WebSocket over a raw socket: enough framing for the page's
// messages (text, binary, close, ping), unmasked frames out.
class MockSocket {
  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.messages = [];
    this.waiters = [];
    this.closed = false;
    sock.on('data', (d) => this.#onData(d));
    sock.on('close', () => { this.closed = true; this.#wake(); });
    sock.on('error', () => {});
  }

  #frame(op, payload) {
    const n = payload.length;
    let head;
    if (n < 126) head = Buffer.from([0x80 | op, n]);
    else if (n < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | op; head[1] = 126; head.writeUInt16BE(n, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x80 | op; head[1] = 127; head.writeBigUInt64BE(BigInt(n), 2); }
    if (!this.closed) this.sock.write(Buffer.concat([head, payload]));
  }

  sendJSON(obj) { this.#frame(1, Buffer.from(JSON.stringify(obj))); }
  sendBinary(bytes) { this.#frame(2, Buffer.from(bytes)); }

  #onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length < 2) return;
      const op = this.buf[0] & 0x0f;
      let n = this.buf[1] & 0x7f, off = 2;
      if (n === 126) { if (this.buf.length < 4) return; n = this.buf.readUInt16BE(2); off = 4; }
      else if (n === 127) { if (this.buf.length < 10) return; n = Number(this.buf.readBigUInt64BE(2)); off = 10; }
      if (this.buf.length < off + 4 + n) return;
      const mask = this.buf.subarray(off, off + 4);
      const data = Buffer.from(this.buf.subarray(off + 4, off + 4 + n));
      for (let i = 0; i < n; i++) data[i] ^= mask[i & 3];
      this.buf = this.buf.subarray(off + 4 + n);
      if (op === 8) { this.#frame(8, Buffer.from([0x03, 0xe8])); this.sock.end(); return; }
      if (op === 9) { this.#frame(10, data); continue; }
      if (op === 1 || op === 2) { this.messages.push(op === 1 ? data.toString('utf8') : data); this.#wake(); }
    }
  }

  #wake() { const w = this.waiters; this.waiters = []; w.forEach((f) => f()); }

  // Resolves with the first message (from the start) that passes the test.
  async waitFor(test, ms = 5000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = this.messages.find(test);
      if (m !== undefined) return m;
      if (this.closed) throw new Error('socket closed while waiting');
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no matching message; got ' + JSON.stringify(this.messages.map(String)));
      await new Promise((res) => { const t = setTimeout(res, left); this.waiters.push(() => { clearTimeout(t); res(); }); });
    }
  }
}

function readBody(req, limit = 64 << 20) {
  return new Promise((resolve) => {
    const parts = [];
    let n = 0;
    req.on('data', (d) => { n += d.length; if (n <= limit) parts.push(d); });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', () => resolve(Buffer.concat(parts)));
  });
}

// opts.state: the state record (object, or function returning one).
// opts.answers: path -> answer object (or async function of the call) for API routes.
// opts.onSocket: called with a MockSocket when the page opens "/ws"; without it "/ws" is refused.
export async function startMock(opts = {}) {
  const token = crypto.randomBytes(16).toString('hex');
  const mock = { token, calls: [], sockets: [], state: opts.state || {}, answers: opts.answers || {}, onSocket: opts.onSocket,
                 polls: 0 };
  const files = new Set(fs.readdirSync(uiDir));

  const server = http.createServer(async (req, res) => {
    const u = new URL(req.url, 'http://x');
    const p = u.pathname;
    if (p === '/index.html') { res.writeHead(302, { Location: '/' }); res.end(); return; }
    if (!p.startsWith('/api/')) {
      const name = p === '/' ? 'index.html' : p.slice(1);
      if (!files.has(name)) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('404 page not found'); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(fs.readFileSync(path.join(uiDir, name)));
      return;
    }
    const tok = req.headers['x-token'] || u.searchParams.get('t');
    if (tok !== token || req.headers.host !== mock.host) {
      res.writeHead(403, { 'Content-Type': 'text/plain' }); res.end('forbidden'); return;
    }
    const raw = await readBody(req);
    let body = null;
    if (p !== '/api/sendfile') { try { body = JSON.parse(raw.toString('utf8') || 'null'); } catch { body = null; } }
    const call = { path: p, method: req.method, body, query: Object.fromEntries(u.searchParams), bytes: raw.length };
    if (p !== '/api/state') mock.calls.push(call);
    let answer;
    if (p === '/api/state') { mock.polls++; answer = typeof mock.state === 'function' ? mock.state() : mock.state; }
    else {
      const a = mock.answers[p];
      answer = typeof a === 'function' ? await a(call) : (a || { ok: true });
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer));
  });

  server.on('upgrade', (req, sock) => {
    const u = new URL(req.url, 'http://x');
    const ok = u.pathname === '/ws' && u.searchParams.get('t') === token && mock.onSocket;
    if (!ok) {
      sock.end('HTTP/1.1 409 Conflict\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\nnot connected');
      return;
    }
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
    const ws = new MockSocket(sock);
    mock.sockets.push(ws);
    mock.onSocket(ws);
  });

  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  mock.host = '127.0.0.1:' + server.address().port;
  mock.origin = 'http://' + mock.host;
  mock.link = mock.origin + '/#' + token;
  mock.close = () => new Promise((res) => {
    mock.sockets.forEach((ws) => ws.sock.destroy());
    server.closeAllConnections();
    server.close(res);
  });
  mock.callsTo = (p) => mock.calls.filter((c) => c.path === p);
  return mock;
}

