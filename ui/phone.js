'use strict';
// The phone page: logs in with the PIN or the phone password, then shows the
// PC's screen from "pws" and turns touches and the phone's keyboard into the
// PC's mouse and keys. It stands alone (the phone port serves only its own
// files), and every request is relative to the page's folder, so it works at
// the port's root and under the relay's "/r/p/ROOM/" alike.

function $(id) { return document.getElementById(id); }

// Timings a test may shorten before the page loads.
const T = Object.assign({
  holdMs: 500, tapMs: 300, twoTapMs: 400, clickUpMs: 40, toastMs: 2500, helloToastMs: 4000,
  endToastMs: 6000, leaveReloadMs: 900,
}, window.yarvoPhoneTiming || {});

const TAP_SLOP = 12;        // px a tap or a long press may wander
const PINCH_SLOP = 6;       // px the fingers' distance may change in a two-finger tap
const MID_SLOP = 2;         // px the fingers' midpoint may move in a two-finger tap
const NOTCH_PX = 16;        // px of two-finger slide per wheel notch
const EDGE_PX = 60;         // the pointer stays this far inside the view
const ZOOM_MAX = 4;

// ---- page state ----

let token = '';
let W = 0, H = 0;
let z = 1, zFit = 1;
let ox = 0, oy = 0;
let cx = 0, cy = 0;
let displays = 1, display = 0;
let canControl = true;
let trackpad = true;
let ended = false;
let frames = 0, bytes = 0;
let chain = Promise.resolve();
let ws = null;
let opened = false;
let sized = false;
const sticky = { ControlLeft: false, AltLeft: false, ShiftLeft: false, MetaLeft: false };
const MODS = ['ControlLeft', 'AltLeft', 'ShiftLeft', 'MetaLeft'];

const stage = $('stage');
const canvas = $('screen');
const ctx = canvas.getContext('2d');
const marker = $('marker');

function vibrate(ms) {
  try { if (navigator.vibrate) navigator.vibrate(ms); } catch (e) { /* not offered */ }
}

// ---- toasts ----

let toastTimer = 0;
// Text only: the PC's name and the server's words never become markup.
function toast(parts, ms) {
  const t = $('toast');
  t.textContent = '';
  (Array.isArray(parts) ? parts : [parts]).forEach(function (p) {
    if (typeof p === 'string') { t.appendChild(document.createTextNode(p)); return; }
    const b = document.createElement('b');
    b.textContent = String(p.bold);
    t.appendChild(b);
  });
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { t.hidden = true; }, ms || T.toastMs);
}

// ---- login ----

const pinField = $('pin');
const passField = $('pass');
let usePass = false;
let loggingIn = false;

function showError(text) { $('err').textContent = text; }

async function login() {
  const pass = usePass ? passField.value : '';
  const pin = pass ? '' : pinField.value.trim();
  if (!pass && !/^\d{6}$/.test(pin)) return;
  if (loggingIn) return;
  loggingIn = true;
  $('connect').disabled = true;
  showError('');
  let ans = null;
  try {
    const r = await fetch('papi/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                          body: JSON.stringify({ pin: pin, pass: pass }), cache: 'no-store' });
    ans = await r.json();
  } catch (e) {
    ans = null;
  }
  loggingIn = false;
  $('connect').disabled = false;
  if (ans && typeof ans.error === 'string') {
    showError(ans.error);
    pinField.value = '';
    passField.value = '';
    (usePass ? passField : pinField).focus();
    return;
  }
  if (!ans || typeof ans.t !== 'string' || !ans.t) {
    showError('Could not reach the PC. Check the Wi-Fi.');
    return;
  }
  token = ans.t;
  pinField.blur();
  passField.blur();
  $('login').hidden = true;
  $('viewer').hidden = false;
  if (!seenHelp()) showHelp();
  openSocket();
}

function seenHelp() {
  try {
    if (localStorage.getItem('seenhelp') === '1') return true;
    localStorage.setItem('seenhelp', '1');
  } catch (e) { /* storage off: show it each time */ }
  return false;
}

pinField.addEventListener('input', function () {
  const digits = pinField.value.replace(/\D/g, '').slice(0, 6);
  if (digits !== pinField.value) pinField.value = digits;
  if (digits.length === 6) login();
});
// A pasted PIN may carry spaces or a dash, which the six-character limit
// would otherwise cut into the last digits.
pinField.addEventListener('paste', function (e) {
  const text = e.clipboardData ? e.clipboardData.getData('text') : '';
  e.preventDefault();
  pinField.value = (pinField.value + text).replace(/\D/g, '').slice(0, 6);
  pinField.dispatchEvent(new Event('input'));
});
[pinField, passField].forEach(function (f) {
  f.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); login(); }
  });
});
$('connect').addEventListener('click', login);
$('toggle').addEventListener('click', function () {
  usePass = !usePass;
  passField.hidden = !usePass;
  pinField.hidden = usePass;
  $('toggle').textContent = usePass ? 'Use the 6-digit PIN instead' : 'Use my password instead';
  showError('');
  (usePass ? passField : pinField).focus();
});

// A scanned QR code carries the PIN in the fragment; it leaves the address
// bar at once so it is neither bookmarked nor shown over someone's shoulder.
function fragmentPin() {
  const m = /(?:^#|&)p=(\d{6})(?=&|$)/.exec(location.hash);
  return m ? m[1] : '';
}

// ---- the socket ----

function send(obj) {
  if (ended || !ws || ws.readyState !== WebSocket.OPEN) return;
  ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
}

function socketURL() {
  const dir = location.pathname.replace(/[^/]*$/, '');
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + dir + 'pws?t=' +
    encodeURIComponent(token);
}

function openSocket() {
  ws = new WebSocket(socketURL());
  ws.binaryType = 'arraybuffer';
  ws.onopen = function () { opened = true; };
  ws.onmessage = function (ev) {
    if (typeof ev.data === 'string') { onText(ev.data); return; }
    onBinary(new Uint8Array(ev.data));
  };
  ws.onerror = function () { refused('Connection lost'); };
  ws.onclose = function () { refused('Disconnected'); };
}

// A browser does not show why an upgrade was refused; asking the same
// address once more as a plain request tells "another phone is connected"
// apart from a token that is no longer valid.
let asking = false;
async function refused(text) {
  if (ended || asking) return;
  if (opened) { endSession(text); return; }
  asking = true;
  let why = '';
  try {
    const r = await fetch(socketURL().replace(/^ws/, 'http'), { cache: 'no-store' });
    if (r.status === 409) why = (await r.text()).trim();
  } catch (e) { /* the PC is gone: the plain text says enough */ }
  asking = false;
  endSession(why ? text + ': ' + why : text);
}

function onText(data) {
  let m;
  try { m = JSON.parse(data); } catch (e) { return; }
  if (!m || typeof m !== 'object') return;
  if (m.t === 'hello') {
    canControl = m.control !== false;
    // This PC's own system names the key beside Ctrl.
    const meta = document.querySelector('[data-mod="MetaLeft"]');
    if (meta) meta.textContent = m.os === 'linux' ? 'Super' : 'Win';
    chain = chain.then(function () { setSize(m.w, m.h); takeDisplays(m); });
    if (canControl) toast(['Connected to ', { bold: String(m.name || 'the PC') }], T.helloToastMs);
    else toast('Connected - control is OFF on the PC (view only)', T.helloToastMs);
  } else if (m.t === 'size') {
    // Behind the records already queued: they belong to the old size.
    chain = chain.then(function () { setSize(m.w, m.h); takeDisplays(m); });
  }
}

function onBinary(u8) {
  bytes += u8.length;
  if (u8.length === 1 && u8[0] === 0x45) {
    chain = chain.then(function () { frames++; send('ack'); });
    return;
  }
  if (u8.length <= 9 || u8[0] !== 0x54) return;
  const left = (u8[1] << 8) | u8[2];
  const top = (u8[3] << 8) | u8[4];
  const jpeg = new Blob([u8.subarray(9)], { type: 'image/jpeg' });
  chain = chain.then(function () { return createImageBitmap(jpeg); }).then(function (img) {
    ctx.drawImage(img, left, top);
    img.close();
  }).catch(function () { /* a record that does not decode is skipped */ });
}

function endSession(text) {
  if (ended) return;
  ended = true;
  toast(text, T.endToastMs);
  marker.hidden = true;
  $('status').textContent = '';
  setKeyboardActive(false);
}

// ---- size and view ----

function viewW() { return stage.clientWidth; }
function viewH() { return stage.clientHeight; }

function setSize(w, h) {
  const nw = Math.floor(Number(w) || 0), nh = Math.floor(Number(h) || 0);
  if (nw <= 0 || nh <= 0) return;
  const first = !sized;
  sized = true;
  W = nw;
  H = nh;
  canvas.width = W;
  canvas.height = H;
  canvas.style.width = W + 'px';
  canvas.style.height = H + 'px';
  zFit = Math.min(viewW() / W, viewH() / H);
  if (first || z < zFit) {
    z = zFit;
    cx = W / 2;
    cy = H / 2;
  }
  cx = Math.min(cx, W - 1);
  cy = Math.min(cy, H - 1);
  centreOn(cx, cy);
  if (first && !ended) marker.hidden = false;
}

function takeDisplays(m) {
  displays = Math.floor(Number(m.displays) || 0) || 1;
  display = Math.floor(Number(m.display) || 0);
  const b = $('dispBtn');
  b.hidden = displays < 2;
  b.textContent = 'Screen ' + (display + 1) + '/' + displays;
}

function clampAxis(o, picture, view) {
  if (picture <= view) return (view - picture) / 2;
  return Math.min(0, Math.max(view - picture, o));
}

function clamp() {
  ox = clampAxis(ox, W * z, viewW());
  oy = clampAxis(oy, H * z, viewH());
  place();
}

function place() {
  canvas.style.transform = 'translate(' + ox + 'px,' + oy + 'px) scale(' + z + ')';
  marker.style.transform = 'translate(' + (ox + cx * z) + 'px,' + (oy + cy * z) + 'px)';
}

function centreOn(x, y) {
  ox = viewW() / 2 - x * z;
  oy = viewH() / 2 - y * z;
  clamp();
}

// Pans so the pointer stays a finger's width inside the view.
function follow() {
  const sx = ox + cx * z, sy = oy + cy * z;
  const vw = viewW(), vh = viewH();
  if (sx < EDGE_PX) ox += EDGE_PX - sx;
  else if (sx > vw - EDGE_PX) ox -= sx - (vw - EDGE_PX);
  if (sy < EDGE_PX) oy += EDGE_PX - sy;
  else if (sy > vh - EDGE_PX) oy -= sy - (vh - EDGE_PX);
  clamp();
}

// Zooms to nz keeping the PC pixel under the view point (px, py) in place.
function zoomAround(nz, px, py) {
  nz = Math.min(ZOOM_MAX, Math.max(zFit * 0.6, nz));
  const u = (px - ox) / z, v = (py - oy) / z;
  z = nz;
  ox = px - u * z;
  oy = py - v * z;
  clamp();
}

window.addEventListener('resize', function () {
  if (!sized) return;
  zFit = Math.min(viewW() / W, viewH() / H);
  clamp();
});

// ---- the pointer ----

let mmPending = false;

function flushMove() {
  if (!mmPending) return;
  mmPending = false;
  if (W && H) send({ t: 'mm', x: cx / W, y: cy / H });
}

// At most one "mm" a frame, with the latest position.
function moveTo(x, y) {
  if (!W || !H) return;
  cx = Math.min(W - 1, Math.max(0, x));
  cy = Math.min(H - 1, Math.max(0, y));
  follow();
  if (!mmPending) {
    mmPending = true;
    requestAnimationFrame(flushMove);
  }
}

function button(t, b) {
  flushMove();
  if (W && H) send({ t: t, b: b, x: cx / W, y: cy / H });
}

function click(b) {
  button('md', b);
  setTimeout(function () { button('mu', b); }, T.clickUpMs);
}

function setHeld(on) { marker.classList.toggle('held', on); }

// ---- touch gestures ----

function stagePoint(t) {
  const r = stage.getBoundingClientRect();
  return { x: t.clientX - r.left, y: t.clientY - r.top };
}

function fingers(e) {
  const a = stagePoint(e.touches[0]), b = stagePoint(e.touches[1]);
  return { dist: Math.hypot(a.x - b.x, a.y - b.y), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
}

const g = {
  t0: 0, x: 0, y: 0, moved: 0, timer: 0, leftHeld: false,
  two: false, twoTap: false, scroll: 0, dist: 0, mx: 0, my: 0, mx0: 0, my0: 0,
};

function cancelHold() { clearTimeout(g.timer); g.timer = 0; }

function releaseLeft() {
  if (!g.leftHeld) return;
  g.leftHeld = false;
  setHeld(false);
  button('mu', 0);
}

function underFinger(p) { moveTo((p.x - ox) / z, (p.y - oy) / z); }

stage.addEventListener('touchstart', function (e) {
  e.preventDefault();
  if (ended) return;
  if (e.touches.length === 1 && !g.two) {
    const p = stagePoint(e.touches[0]);
    g.t0 = performance.now();
    g.x = p.x;
    g.y = p.y;
    g.moved = 0;
    if (!trackpad) underFinger(p);
    cancelHold();
    g.timer = setTimeout(function () {
      g.timer = 0;
      if (g.moved >= TAP_SLOP || g.two) return;
      g.leftHeld = true;
      button('md', 0);
      setHeld(true);
      vibrate(12);
    }, T.holdMs);
    return;
  }
  if (e.touches.length >= 2) {
    cancelHold();
    const f = fingers(e);
    // Two fingers that land together start the gesture's clock themselves.
    if (e.touches.length === e.changedTouches.length) g.t0 = performance.now();
    if (!g.two) {
      g.two = true;
      g.twoTap = true;
      g.scroll = 0;
      g.mx0 = f.x;
      g.my0 = f.y;
      releaseLeft();
    }
    g.dist = f.dist;
    g.mx = f.x;
    g.my = f.y;
  }
}, { passive: false });

stage.addEventListener('touchmove', function (e) {
  e.preventDefault();
  if (ended) return;
  if (g.two) {
    if (e.touches.length < 2) return;
    const f = fingers(e);
    if (Math.abs(f.dist - g.dist) > PINCH_SLOP) {
      g.twoTap = false;
      if (g.dist > 0) zoomAround(z * f.dist / g.dist, f.x, f.y);
      g.dist = f.dist;
      place();
    }
    if (Math.abs(f.x - g.mx0) + Math.abs(f.y - g.my0) > MID_SLOP) g.twoTap = false;
    g.scroll += f.y - g.my;
    g.mx = f.x;
    g.my = f.y;
    while (g.scroll >= NOTCH_PX) { send({ t: 'wh', d: 120 }); g.scroll -= NOTCH_PX; }
    while (g.scroll <= -NOTCH_PX) { send({ t: 'wh', d: -120 }); g.scroll += NOTCH_PX; }
    return;
  }
  if (e.touches.length !== 1) return;
  const p = stagePoint(e.touches[0]);
  const dx = p.x - g.x, dy = p.y - g.y;
  g.x = p.x;
  g.y = p.y;
  g.moved += Math.abs(dx) + Math.abs(dy);
  if (trackpad) {
    // Slow slides are precise, fast ones cross the screen.
    const s = Math.min(2.2, 0.9 + Math.hypot(dx, dy) / 14);
    moveTo(cx + dx * s / z, cy + dy * s / z);
  } else {
    underFinger(p);
  }
}, { passive: false });

stage.addEventListener('touchend', function (e) {
  e.preventDefault();
  if (ended) return;
  if (g.two) {
    if (e.touches.length === 0) {
      if (g.twoTap && performance.now() - g.t0 < T.twoTapMs) { click(2); vibrate(12); }
      g.two = false;
    }
    return;
  }
  if (e.touches.length !== 0) return;
  cancelHold();
  if (g.leftHeld) { releaseLeft(); return; }
  if (performance.now() - g.t0 < T.tapMs && g.moved < TAP_SLOP) { click(0); vibrate(12); }
}, { passive: false });

stage.addEventListener('touchcancel', function () {
  cancelHold();
  releaseLeft();
  g.two = false;
});

// ---- the keyboard ----

const kb = $('kb');

// US layout: the key that types each character, and whether it needs Shift.
const KEYS = (function () {
  const m = { ' ': ['Space', false] };
  const pairs = ['-_Minus', '=+Equal', '[{BracketLeft', ']}BracketRight', '\\|Backslash', ';:Semicolon',
                 '\'"Quote', '`~Backquote', ',<Comma', '.>Period', '/?Slash'];
  pairs.forEach(function (p) { m[p[0]] = [p.slice(2), false]; m[p[1]] = [p.slice(2), true]; });
  '!@#$%^&*('.split('').forEach(function (c, i) { m[c] = ['Digit' + (i + 1), true]; });
  m[')'] = ['Digit0', true];
  return m;
})();

function keyOf(ch) {
  if (ch >= 'a' && ch <= 'z') return ['Key' + ch.toUpperCase(), false];
  if (ch >= 'A' && ch <= 'Z') return ['Key' + ch, true];
  if (ch >= '0' && ch <= '9') return ['Digit' + ch, false];
  return KEYS[ch] || null;
}

// Sticky modifiers wrap exactly one key, then let go.
function tap(code, shift) {
  const on = MODS.filter(function (m) { return sticky[m]; });
  on.forEach(function (m) { send({ t: 'kd', code: m }); });
  const addShift = shift && !sticky.ShiftLeft;
  if (addShift) send({ t: 'kd', code: 'ShiftLeft' });
  send({ t: 'kd', code: code });
  send({ t: 'ku', code: code });
  if (addShift) send({ t: 'ku', code: 'ShiftLeft' });
  on.forEach(function (m) { send({ t: 'ku', code: m }); });
  MODS.forEach(function (m) { sticky[m] = false; });
  drawSticky();
}

function typeText(text) {
  for (const ch of text) {
    const k = ch === '\n' ? ['Enter', false] : keyOf(ch);
    if (k) tap(k[0], k[1]);
  }
}

function flushField() {
  const v = kb.value;
  kb.value = '';
  if (v) typeText(v);
}

// A phone keyboard that composes words hands over the word when it is done.
let composing = false;
kb.addEventListener('compositionstart', function () { composing = true; });
kb.addEventListener('compositionend', function () { composing = false; flushField(); });
kb.addEventListener('input', function (e) {
  if (composing || e.isComposing) return;
  flushField();
});

const NAMED = { Enter: 1, Backspace: 1, Tab: 1, Escape: 1, ArrowUp: 1, ArrowDown: 1, ArrowLeft: 1, ArrowRight: 1,
                Delete: 1 };
kb.addEventListener('keydown', function (e) {
  if (!NAMED[e.key] || composing) return;
  e.preventDefault();
  tap(e.key, false);
});
// Some phone keyboards send no key events at all for Backspace and Enter, only these.
kb.addEventListener('beforeinput', function (e) {
  if (composing) return;
  if (e.inputType === 'deleteContentBackward') { e.preventDefault(); tap('Backspace', false); }
  else if (e.inputType === 'insertLineBreak' || e.inputType === 'insertParagraph') { e.preventDefault(); tap('Enter', false); }
});

function setKeyboardActive(on) { $('kbBtn').classList.toggle('active', on); }
kb.addEventListener('focus', function () { setKeyboardActive(true); });
kb.addEventListener('blur', function () { setKeyboardActive(false); });

$('kbBtn').addEventListener('click', function () {
  if (document.activeElement === kb) { kb.blur(); return; }
  kb.value = '';
  kb.focus({ preventScroll: true });
});

// ---- the Keys panel ----

function drawSticky() {
  document.querySelectorAll('#keys .mod').forEach(function (b) {
    b.classList.toggle('on', sticky[b.dataset.mod]);
  });
}

$('keys').addEventListener('click', function (e) {
  const b = e.target.closest('button');
  if (!b) return;
  if (b.dataset.mod) {
    sticky[b.dataset.mod] = !sticky[b.dataset.mod];
    drawSticky();
  } else if (b.dataset.code) {
    tap(b.dataset.code, false);
  }
  vibrate(12);
});

$('keysBtn').addEventListener('click', function () {
  const k = $('keys');
  k.hidden = !k.hidden;
  $('keysBtn').classList.toggle('active', !k.hidden);
});

// Buttons must not take the focus from the keyboard field: tapping Ctrl
// would close the phone's keyboard just before the key it is meant for.
['keys', 'bar'].forEach(function (id) {
  $(id).addEventListener('mousedown', function (e) {
    if (e.target.closest('button') && e.target.closest('#kbBtn') === null) e.preventDefault();
  });
});

// ---- the toolbar ----

// On a narrow screen the less used buttons live in a menu above the bar, so
// the bar never needs sideways scrolling. A touch that closes the menu is
// spent on closing it, not passed to the PC as a click.
const bar = $('bar');
let swallowing = false;
function setMore(open) {
  bar.classList.toggle('open', open);
  $('moreBtn').setAttribute('aria-expanded', open ? 'true' : 'false');
}
$('moreBtn').addEventListener('click', function () { setMore(!bar.classList.contains('open')); });
$('more').addEventListener('click', function (e) { if (e.target.closest('button')) setMore(false); });
window.addEventListener('touchstart', function (e) {
  if (!bar.classList.contains('open') || bar.contains(e.target)) return;
  setMore(false);
  swallowing = true;
  e.preventDefault();
  e.stopPropagation();
}, { capture: true, passive: false });
['touchmove', 'touchend', 'touchcancel'].forEach(function (type) {
  window.addEventListener(type, function (e) {
    if (!swallowing) return;
    if (type !== 'touchmove' && e.touches.length === 0) swallowing = false;
    e.preventDefault();
    e.stopPropagation();
  }, { capture: true, passive: false });
});
window.addEventListener('mousedown', function (e) {
  if (bar.classList.contains('open') && !bar.contains(e.target)) setMore(false);
}, true);


$('modeBtn').addEventListener('click', function () {
  trackpad = !trackpad;
  $('modeBtn').textContent = trackpad ? 'Trackpad' : 'Touch';
  toast(trackpad ? 'Trackpad: slide your finger to move the pointer' : 'Touch: the pointer jumps to your finger');
});

$('rcBtn').addEventListener('click', function () { click(2); vibrate(12); });

$('zoomBtn').addEventListener('click', function () {
  if (!sized) return;
  if (z > zFit * 1.05) {
    z = zFit;
    $('zoomBtn').textContent = 'Fit';
    centreOn(W / 2, H / 2);
  } else {
    z = Math.min(ZOOM_MAX, Math.max(1, zFit * 2.2));
    $('zoomBtn').textContent = '1:1';
    centreOn(cx, cy);
  }
});

$('dispBtn').addEventListener('click', function () { send({ t: 'disp', d: (display + 1) % displays }); });

function showHelp() { $('help').hidden = false; }
$('helpBtn').addEventListener('click', showHelp);
$('gotIt').addEventListener('click', function () { $('help').hidden = true; });

$('leaveBtn').addEventListener('click', function () {
  endSession('You left the session');
  if (ws) ws.close();
  setTimeout(function () { location.reload(); }, T.leaveReloadMs);
});

setInterval(function () {
  if (ended || !sized) return;
  $('status').textContent = frames + ' fps \u00b7 ' + (bytes * 8 / 1e6).toFixed(1) + ' Mbps';
  frames = 0;
  bytes = 0;
}, 1000);

// ---- the screen stays on ----

async function keepAwake() {
  try {
    if (navigator.wakeLock && document.visibilityState === 'visible') await navigator.wakeLock.request('screen');
  } catch (e) { /* refused: the phone may dim */ }
}
// The browser drops the lock whenever the page is hidden.
document.addEventListener('visibilitychange', keepAwake);
keepAwake();

// ---- start ----

(function start() {
  const pin = fragmentPin();
  if (pin) {
    history.replaceState(null, '', location.pathname);
    pinField.value = pin;
    login();
  } else {
    pinField.focus();
  }
})();
