// Makes a program's UI inside a home namespace reachable from the test's
// browser: listens on the same loopback port here (so the Host header the
// program checks stays its own) and carries each connection into the
// namespace through a small pipe process there.
//   node fwd.mjs NAMESPACE PORT
import net from 'node:net';
import { spawn } from 'node:child_process';

const [ns, port] = process.argv.slice(2);
const pipe = 'const s=require("net").connect(+process.argv[1],"127.0.0.1");' +
  'process.stdin.pipe(s);s.pipe(process.stdout);s.on("error",()=>process.exit(0));s.on("close",()=>process.exit(0));';
const children = new Set();
net.createServer((c) => {
  const p = spawn('ip', ['netns', 'exec', ns, 'node', '-e', pipe, port], { stdio: ['pipe', 'pipe', 'ignore'] });
  children.add(p);
  c.pipe(p.stdin);
  p.stdout.pipe(c);
  const end = () => { c.destroy(); p.kill(); };
  c.on('error', end).on('close', end);
  p.on('exit', () => { children.delete(p); c.destroy(); });
  p.stdin.on('error', () => {});
}).listen(+port, '127.0.0.1', () => process.stdout.write('ready\n'));
process.on('SIGTERM', () => { for (const p of children) p.kill(); process.exit(0); });
