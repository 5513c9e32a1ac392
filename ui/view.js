'use strict';
// The viewer page: draws the other PC's screen from the "/ws" events and sends
// the local mouse, wheel and keys back as input events.

let W = 0, H = 0;
let displays = 1, display = 0;
let fit = true;
let ended = false;
let frames = 0, bytes = 0;
let netPath = '';
// The socket closed without an "end": until a fresh state poll answers we
// cannot tell a refused page from a program that is gone.
let socketLost = false;
let gone = false;
let elsewhere = false;
let stillOn = false;
let misses = 0;
let chain = Promise.resolve();
const held = new Set();
const heldButtons = new Set();

const stage = $('stage');
const canvas = $('screen');
const ctx = canvas.getContext('2d');

const ws = new WebSocket('ws://' + location.host + '/ws?t=' + encodeURIComponent(TOK));
ws.binaryType = 'arraybuffer';

function send(obj) {
  if (ws.readyState === WebSocket.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
}

// ---- toasts ----

let toastTimer = 0;
function toast(html, ms) {
  const t = $('toast');
  t.innerHTML = html;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { t.hidden = true; }, ms || 3500);
}

// ---- size, displays, layout ----

function setSize(w, h) {
  W = Math.max(0, Math.floor(Number(w) || 0));
  H = Math.max(0, Math.floor(Number(h) || 0));
  if (W > 0 && H > 0) {
    // Resizing clears the canvas; the host follows every size change with a full update.
    canvas.width = W;
    canvas.height = H;
  }
  layout();
}

function applyDisplays(ev) {
  displays = Number(ev.displays) || 1;
  display = Number(ev.display) || 0;
  const b = $('dispBtn');
  b.hidden = displays < 2;
  b.textContent = 'Screen ' + (display + 1) + ' / ' + displays;
}

function layout() {
  if (!W || !H) return;
  stage.classList.toggle('real', !fit);
  if (fit) {
    const s = Math.min(stage.clientWidth / W, stage.clientHeight / H);
    canvas.style.width = Math.floor(W * s) + 'px';
    canvas.style.height = Math.floor(H * s) + 'px';
  } else {
    canvas.style.width = W + 'px';
    canvas.style.height = H + 'px';
  }
}

window.addEventListener('resize', layout);
document.addEventListener('fullscreenchange', function () { setTimeout(layout, 50); });

// ---- the session's events ----

function finish(reason) {
  if (ended) return;
  ended = true;
  $('status').textContent = '';
  toast(esc(reason) + ' - going back...', 3000);
  setTimeout(function () { location.href = '/index.html'; }, 1800);
}

function onText(text) {
  let ev;
  try { ev = JSON.parse(text); } catch (e) { return; }
  if (!ev || typeof ev !== 'object') return;
  switch (ev.t) {
    case 'hello':
      $('peer').textContent = String(ev.peer || '') + ' (' + fmtID(ev.id || '') + ')';
      setSize(ev.w, ev.h);
      applyDisplays(ev);
      stage.focus();
      break;
    case 'size':
      setSize(ev.w, ev.h);
      applyDisplays(ev);
      break;
    case 'file':
      // The folder as this PC names it: Downloads\Yarvo on Windows, ~/Downloads/Yarvo here.
      toast('Received <b>' + esc(ev.name) + '</b> → ' + esc(folderOf(String(ev.path || ''))), 6000);
      break;
    case 'end':
      finish(String(ev.reason || 'Disconnected'));
      break;
  }
}

// Decoding starts as soon as a tile arrives, so tiles decode in parallel;
// the chain only orders the drawing, and the "ack" waits for the drawing so
// the host's pace follows what this page can show.
function onBinary(buf) {
  const m = new Uint8Array(buf);
  bytes += m.length;
  if (m.length === 0) return;
  if (m[0] === 0x45) {
    chain = chain.then(function () {
      frames++;
      send('ack');
    });
    return;
  }
  if (m[0] !== 0x54 || m.length < 10) return;
  const x = (m[1] << 8) | m[2];
  const y = (m[3] << 8) | m[4];
  const decoding = createImageBitmap(new Blob([m.subarray(9)], { type: 'image/jpeg' }));
  decoding.catch(function () { /* skipped when its turn comes */ });
  chain = chain.then(function () {
    return decoding.then(function (bmp) {
      try { ctx.drawImage(bmp, x, y); } finally { bmp.close(); }
    });
  }).catch(function () { /* a broken tile is repaired by the next full update */ });
}

ws.onmessage = function (ev) {
  if (typeof ev.data === 'string') onText(ev.data);
  else onBinary(ev.data);
};
ws.onclose = function () {
  if (ended) return;
  socketLost = true;
  poll(true);
};

// ---- status line and transfer list ----

setInterval(function () {
  if (ended || gone) { $('status').textContent = ''; return; }
  let s = ' · ' + frames + ' fps · ' + (bytes * 8 / 1000000).toFixed(1) + ' Mbps';
  if (netPath) s += ' · ' + netPath;
  $('status').textContent = s;
  frames = 0;
  bytes = 0;
}, 1000);

// A picture that stopped moving looks like a quiet screen; once the program
// is gone the page says so and hides it rather than leave it up as if live.
function showGone(on, text) {
  $('goneText').textContent = text || NOT_RUNNING;
  $('goneHere').hidden = !text;
  if (gone === on) return;
  gone = on;
  $('gone').hidden = !on;
  document.body.classList.toggle('is-gone', on);
  $('bar').inert = on;
  document.querySelectorAll('.tb').forEach(function (b) { b.disabled = on; });
  if (on) {
    $('status').textContent = '';
    $('toast').hidden = true;
  }
}

// The transfer list and the path come from the state record; so does the
// proof that the program is still there. now: the socket just closed, so one
// failed poll is enough.
async function poll(now) {
  if (ended) return;
  const lostBefore = socketLost;
  let s;
  try {
    s = await fetchState();
    misses = 0;
  } catch (e) {
    if (e && e.down && (now || ++misses >= STATE_MISSES)) showGone(true);
    return;
  }
  if (ended) return;
  if (socketLost) {
    // An answer to a poll sent before the socket closed proves nothing.
    if (!lostBefore) return;
    if (s && s.view) {
      // Back after it was gone, and the session held: show it again.
      if (gone && !elsewhere) { ended = true; location.reload(); return; }
      // The session goes on without this page: another window took it over.
      // Going home would send this window straight back to take it again.
      // One more poll first, in case the session was just ending.
      if (!stillOn) { stillOn = true; return; }
      elsewhere = true;
      showGone(true, 'This session is shown in another window now.');
      return;
    }
    // Back after it was gone, without the session: its home page knows how it ended.
    if (gone) { ended = true; location.href = '/index.html'; return; }
    finish('Disconnected');
    return;
  }
  showGone(false);
  const v = (s && s.view) || {};
  renderFiles($('files'), v.files);
  netPath = String(v.path || '');
}
setInterval(poll, 1000);

// ---- input ----

function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

function folderOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : path;
}

function pos(ev) {
  const r = canvas.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return { x: 0, y: 0 };
  return { x: clamp01((ev.clientX - r.left) / r.width), y: clamp01((ev.clientY - r.top) / r.height) };
}

let lastMove = null;
let moveQueued = false;
canvas.addEventListener('mousemove', function (ev) {
  lastMove = pos(ev);
  if (moveQueued) return;
  moveQueued = true;
  requestAnimationFrame(function () {
    moveQueued = false;
    if (lastMove) send({ t: 'mm', x: lastMove.x, y: lastMove.y });
  });
});

canvas.addEventListener('mousedown', function (ev) {
  ev.preventDefault();
  stage.focus();
  heldButtons.add(ev.button);
  const p = pos(ev);
  send({ t: 'md', b: ev.button, x: p.x, y: p.y });
});

// Listening on the window means a button released outside the picture is
// still released on the other PC instead of staying pressed there.
window.addEventListener('mouseup', function (ev) {
  if (ev.target !== canvas && !heldButtons.has(ev.button)) return;
  ev.preventDefault();
  heldButtons.delete(ev.button);
  const p = pos(ev);
  send({ t: 'mu', b: ev.button, x: p.x, y: p.y });
});

canvas.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });

canvas.addEventListener('wheel', function (ev) {
  ev.preventDefault();
  let d = ev.deltaMode === 1 ? Math.round(-ev.deltaY * 40) : Math.round(-ev.deltaY);
  if (d === 0) return;
  d = Math.max(-1200, Math.min(1200, d));
  send({ t: 'wh', d: d });
}, { passive: false });

stage.addEventListener('keydown', function (ev) {
  ev.preventDefault();
  if (!ev.code) return;
  held.add(ev.code);
  send({ t: 'kd', code: ev.code });
});
stage.addEventListener('keyup', function (ev) {
  ev.preventDefault();
  if (!ev.code) return;
  held.delete(ev.code);
  send({ t: 'ku', code: ev.code });
});

// Keys released while another window has the focus never reach this page.
window.addEventListener('blur', function () {
  held.forEach(function (code) { send({ t: 'ku', code: code }); });
  held.clear();
});

// ---- toolbar ----

$('dispBtn').addEventListener('click', function () {
  send({ t: 'disp', d: (display + 1) % displays });
  stage.focus();
});

$('fitBtn').addEventListener('click', function () {
  fit = !fit;
  $('fitBtn').textContent = fit ? 'Fit' : 'Real size';
  layout();
  stage.focus();
});

$('fullBtn').addEventListener('click', function () {
  if (document.fullscreenElement) document.exitFullscreen().catch(function () {});
  else document.documentElement.requestFullscreen().catch(function () {});
});

$('endBtn').addEventListener('click', function () {
  api('/api/viewend', {}).catch(function () {});
});

$('goneHere').addEventListener('click', function () { location.reload(); });

$('sendBtn').addEventListener('click', function () { $('picker').click(); });
$('picker').addEventListener('change', function () {
  const files = Array.from($('picker').files || []);
  $('picker').value = '';
  stage.focus();
  if (files.length) sendFiles('view', files);
});

// ---- drag and drop ----

function carriesFiles(ev) {
  return ev.dataTransfer && Array.from(ev.dataTransfer.types || []).indexOf('Files') >= 0;
}

stage.addEventListener('dragover', function (ev) {
  if (!carriesFiles(ev)) return;
  ev.preventDefault();
  ev.dataTransfer.dropEffect = 'copy';
  $('drop').hidden = false;
});
$('drop').addEventListener('dragleave', function () { $('drop').hidden = true; });
stage.addEventListener('drop', function (ev) {
  ev.preventDefault();
  $('drop').hidden = true;
  const files = Array.from((ev.dataTransfer && ev.dataTransfer.files) || []);
  if (!files.length) return;
  toast('Sending ' + files.length + ' file(s)...');
  sendFiles('view', files);
});
