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
// Modifiers the user holds down from the Keys menu, apart from keys held on the keyboard.
const holding = new Set();
let viewOnly = false;
let smooth = true;
let quality = 0;
let peerName = '', peerID = '';
let chatSeen = 0, chatOpen = false, chatKey = '';
let retried = false;

const stage = $('stage');
const canvas = $('screen');
const ctx = canvas.getContext('2d');

const ws = new WebSocket('ws://' + location.host + '/ws?t=' + encodeURIComponent(TOK));
ws.binaryType = 'arraybuffer';

function send(obj) {
  if (ws.readyState === WebSocket.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
}

// Mouse and keys for the other PC; nothing at all while the page is view-only.
function sendInput(obj) {
  if (viewOnly || ended) return;
  send(obj);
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
  stage.classList.toggle('pixels', !smooth);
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

// kind: "user" and "peer" go home as before; "lost" stays with the reason and
// offers to reconnect, and reconnects once by itself when the program still
// holds the password (retry).
function finish(reason, kind, retry) {
  if (ended) return;
  ended = true;
  letGoAll();
  $('status').textContent = '';
  if (kind !== 'lost') {
    toast(esc(reason) + ' - going back...', 3000);
    setTimeout(function () { location.href = '/index.html'; }, 1800);
    return;
  }
  showLost(reason, retry);
}

function showLost(reason, retry) {
  // The reason is the heading; a picture that no longer moves is dimmed so it does not pass for live.
  $('lostTitle').textContent = reason;
  document.body.classList.add('is-lost');
  $('lostNote').textContent = retry ? 'Trying again in 2 seconds...' : '';
  $('lost').hidden = false;
  $('bar').inert = true;
  document.querySelectorAll('.tb').forEach(function (b) { b.disabled = true; });
  $('chat').hidden = true;
  if (retry && !retried) {
    retried = true;
    setTimeout(function () { reconnect(true); }, 2000);
  }
}

async function reconnect(auto) {
  $('lostRetry').disabled = true;
  $('lostNote').textContent = 'Connecting...';
  let r;
  try {
    r = await api('/api/reconnect', {});
  } catch (e) {
    r = { error: 'Yarvo did not answer. Try again.' };
  }
  $('lostRetry').disabled = false;
  if (r && r.ok) { location.reload(); return; }
  if (r && r.cancelled) { $('lostNote').textContent = ''; return; }
  // Without a kept password the connect starts over on the home page.
  if (r && r.error === 'There is no session to go back to.') { location.href = '/index.html'; return; }
  // The program's sentence already says that reconnecting did not work, and why.
  $('lostNote').textContent = String((r && r.error) || 'Reconnecting did not work.');
}

// The key beside Ctrl is called what the host's system calls it; a host
// that does not say (an older one) is most likely a Windows PC.
function nameMetaKey(os) {
  const word = os === 'linux' ? 'Super key' : 'Windows key';
  document.querySelectorAll('#keysMenu [data-combo="MetaLeft"], #keysMenu [data-hold="MetaLeft"]').forEach(function (el) {
    if (el.textContent !== word) el.textContent = word;
  });
}

function onText(text) {
  let ev;
  try { ev = JSON.parse(text); } catch (e) { return; }
  if (!ev || typeof ev !== 'object') return;
  switch (ev.t) {
    case 'hello':
      peerName = String(ev.peer || '');
      peerID = String(ev.id || '');
      $('peer').textContent = peerName + ' (' + fmtID(peerID) + ')';
      rememberName(peerID, peerName);
      setSize(ev.w, ev.h);
      applyDisplays(ev);
      nameMetaKey(ev.os);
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
      finish(String(ev.reason || 'Disconnected'), String(ev.kind || ''), !!ev.retry);
      break;
    case 'notice':
      toast(esc(ev.text), 6000);
      break;
    case 'chat':
      // The state poll brings the whole list; this only makes it come at once.
      poll();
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
    const e = (s && s.ended) || {};
    finish(String(e.reason || 'Disconnected'), String(e.kind || ''), !!e.retry);
    return;
  }
  showGone(false);
  const v = (s && s.view) || {};
  nameMetaKey(v.os);
  renderFiles($('files'), v.files);
  drawChat(v.chat);
  netPath = String(v.path || '');
}
setInterval(poll, 1000);

// The chat column starts under the header, however many rows it wraps to.
new ResizeObserver(function () {
  document.documentElement.style.setProperty('--head-h', $('bar').offsetHeight + 'px');
}).observe($('bar'));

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
    if (lastMove) sendInput({ t: 'mm', x: lastMove.x, y: lastMove.y });
  });
});

canvas.addEventListener('mousedown', function (ev) {
  ev.preventDefault();
  stage.focus();
  closeMenus();
  if (viewOnly) return;
  heldButtons.add(ev.button);
  const p = pos(ev);
  sendInput({ t: 'md', b: ev.button, x: p.x, y: p.y });
});

// Listening on the window means a button released outside the picture is
// still released on the other PC instead of staying pressed there.
window.addEventListener('mouseup', function (ev) {
  if (ev.target !== canvas && !heldButtons.has(ev.button)) return;
  ev.preventDefault();
  heldButtons.delete(ev.button);
  const p = pos(ev);
  sendInput({ t: 'mu', b: ev.button, x: p.x, y: p.y });
});

canvas.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });

canvas.addEventListener('wheel', function (ev) {
  ev.preventDefault();
  let d = ev.deltaMode === 1 ? Math.round(-ev.deltaY * 40) : Math.round(-ev.deltaY);
  if (d === 0) return;
  d = Math.max(-1200, Math.min(1200, d));
  sendInput({ t: 'wh', d: d });
}, { passive: false });

stage.addEventListener('keydown', function (ev) {
  ev.preventDefault();
  if (!ev.code || viewOnly) return;
  held.add(ev.code);
  sendInput({ t: 'kd', code: ev.code });
});
stage.addEventListener('keyup', function (ev) {
  ev.preventDefault();
  if (!ev.code || !held.has(ev.code)) return;
  held.delete(ev.code);
  sendInput({ t: 'ku', code: ev.code });
});

// Keys released while another window has the focus never reach this page.
window.addEventListener('blur', function () {
  held.forEach(function (code) { send({ t: 'ku', code: code }); });
  held.clear();
});

// Lets go of everything this page holds down on the other PC.
function letGoAll() {
  held.forEach(function (code) { send({ t: 'ku', code: code }); });
  held.clear();
  holding.forEach(function (code) { send({ t: 'ku', code: code }); });
  holding.clear();
  heldButtons.forEach(function (b) { send({ t: 'mu', b: b, x: lastMove ? lastMove.x : 0, y: lastMove ? lastMove.y : 0 }); });
  heldButtons.clear();
  document.querySelectorAll('[data-hold]').forEach(function (m) { m.setAttribute('aria-checked', 'false'); });
}

// ---- toolbar ----

$('dispBtn').addEventListener('click', function () {
  send({ t: 'disp', d: (display + 1) % displays });
  stage.focus();
});

// ---- menus ----

const menus = [['keysBtn', 'keysMenu'], ['viewBtn', 'viewMenu']];
function closeMenus() {
  menus.forEach(function (m) { $(m[1]).hidden = true; $(m[0]).setAttribute('aria-expanded', 'false'); });
}
menus.forEach(function (m) {
  $(m[0]).addEventListener('click', function (ev) {
    ev.stopPropagation();
    const open = $(m[1]).hidden;
    closeMenus();
    $(m[1]).hidden = !open;
    $(m[0]).setAttribute('aria-expanded', String(open));
  });
  $(m[1]).addEventListener('click', function (ev) { ev.stopPropagation(); });
});
document.addEventListener('click', closeMenus);
document.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') closeMenus(); }, true);

function markChoice(attr, value) {
  document.querySelectorAll('[' + attr + ']').forEach(function (m) {
    m.setAttribute('aria-checked', String(m.getAttribute(attr) === String(value)));
  });
}

$('keySas').addEventListener('click', function () {
  closeMenus();
  sendInput({ t: 'sas' });
  stage.focus();
});
document.querySelectorAll('[data-combo]').forEach(function (m) {
  m.addEventListener('click', function () {
    closeMenus();
    const keys = m.dataset.combo.split(' ');
    keys.forEach(function (code) { sendInput({ t: 'kd', code: code }); });
    keys.slice().reverse().forEach(function (code) { sendInput({ t: 'ku', code: code }); });
    stage.focus();
  });
});
document.querySelectorAll('[data-hold]').forEach(function (m) {
  m.addEventListener('click', function () {
    const code = m.dataset.hold;
    if (holding.has(code)) {
      holding.delete(code);
      send({ t: 'ku', code: code });
    } else {
      if (viewOnly) return;
      holding.add(code);
      sendInput({ t: 'kd', code: code });
    }
    m.setAttribute('aria-checked', String(holding.has(code)));
  });
});

document.querySelectorAll('[data-scale]').forEach(function (m) {
  m.addEventListener('click', function () {
    fit = m.dataset.scale === 'fit';
    markChoice('data-scale', m.dataset.scale);
    layout();
  });
});
document.querySelectorAll('[data-smooth]').forEach(function (m) {
  m.addEventListener('click', function () {
    smooth = m.dataset.smooth === '1';
    markChoice('data-smooth', m.dataset.smooth);
    layout();
  });
});
document.querySelectorAll('[data-quality]').forEach(function (m) {
  m.addEventListener('click', function () {
    quality = Number(m.dataset.quality) || 0;
    markChoice('data-quality', quality);
    api('/api/quality', { mode: quality }).catch(function () {});
  });
});

$('onlyBtn').addEventListener('click', function () {
  // Whatever is down goes up first: view-only must not leave a key pressed over there.
  if (!viewOnly) letGoAll();
  viewOnly = !viewOnly;
  $('onlyBtn').setAttribute('aria-pressed', String(viewOnly));
  $('onlyBtn').textContent = viewOnly ? 'View only: on' : 'View only';
  document.body.classList.toggle('view-only', viewOnly);
  stage.focus();
});

// In full screen the keys the local system keeps (Alt+Tab, the Windows key)
// reach the page once the browser grants the keyboard lock.
const LOCKED_KEYS = ['AltLeft', 'AltRight', 'Tab', 'MetaLeft', 'MetaRight', 'ContextMenu'];
$('fullBtn').addEventListener('click', function () {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(function () {});
    return;
  }
  document.documentElement.requestFullscreen().then(function () {
    if (navigator.keyboard && navigator.keyboard.lock) return navigator.keyboard.lock(LOCKED_KEYS);
  }).catch(function () {});
});
document.addEventListener('fullscreenchange', function () {
  if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
});

// ---- chat ----

function drawChat(list) {
  if (!Array.isArray(list)) list = [];
  chatKey = drawChatList($('chatList'), list, peerName, chatKey);
  if (chatOpen) chatSeen = lastChatN(list);
  const unread = chatUnread(list, chatSeen);
  $('chatBadge').hidden = unread === 0;
  $('chatBadge').textContent = String(unread);
}

function setChat(open) {
  chatOpen = open;
  $('chat').hidden = !open;
  $('chatBtn').setAttribute('aria-pressed', String(open));
  if (open) { $('chatText').focus(); poll(); } else stage.focus();
}
$('chatBtn').addEventListener('click', function () { setChat(!chatOpen); });
$('chatClose').addEventListener('click', function () { setChat(false); });
$('chatText').addEventListener('keydown', function (ev) {
  ev.stopPropagation();
  if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); $('chatForm').requestSubmit(); }
});
$('chatText').addEventListener('keyup', function (ev) { ev.stopPropagation(); });
$('chatForm').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  const text = $('chatText').value;
  if (!text.trim()) return;
  $('chatErr').textContent = '';
  let r;
  try { r = await api('/api/chat', { side: 'view', text: text }); } catch (e) { r = { error: 'Yarvo did not answer. Try again.' }; }
  if (r && r.error) { $('chatErr').textContent = r.error; return; }
  $('chatText').value = '';
  poll();
});

$('lostRetry').addEventListener('click', function () { reconnect(false); });
$('lostHome').addEventListener('click', function () { location.href = '/index.html'; });
cancelFromList($('files'), 'view');

// The recent list on the home page shows the name beside the ID.
function rememberName(id, name) {
  if (!id) return;
  try {
    const list = JSON.parse(localStorage.getItem('recentNames') || '{}');
    const names = list && typeof list === 'object' && !Array.isArray(list) ? list : {};
    names[id] = String(name).slice(0, 60);
    localStorage.setItem('recentNames', JSON.stringify(names));
  } catch (e) { /* storage off */ }
}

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
  // A folder arrives as a "file" the browser cannot read: refuse it in words.
  const items = Array.from((ev.dataTransfer && ev.dataTransfer.items) || []);
  const folder = items.some(function (it) {
    const e = it.webkitGetAsEntry && it.webkitGetAsEntry();
    return e && e.isDirectory;
  });
  if (folder) {
    toast('Folders cannot be sent. Open the folder and drop the files in it instead.', 6000);
    return;
  }
  const files = Array.from((ev.dataTransfer && ev.dataTransfer.files) || []);
  if (!files.length) return;
  toast('Sending ' + files.length + ' file(s)...');
  sendFiles('view', files);
});
