'use strict';
// The home window: polls the state record once a second, shows it, and turns
// every button into one API call.

window.lastState = null;
let connecting = false;
let polling = false;
let qrKey = null;
let signinErr = '';
let misses = 0;
let offline = false;
// The "seq" of the end reason the user dismissed, so a poll that was already
// under way when they clicked does not bring it back.
let endedDismissed = null;
let hostEndedDismissed = null;  // the same for how a session with this PC ended
let connectDialogTimer = 0;

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

// A poll must not undo a click the user is in the middle of.
function setCheck(id, on) {
  const el = $(id);
  if (document.activeElement !== el) el.checked = !!on;
}

function mmss(secs) {
  secs = Math.max(0, Math.floor(Number(secs) || 0));
  const s = secs % 60;
  return Math.floor(secs / 60) + ':' + (s < 10 ? '0' : '') + s;
}

// ---- recent IDs ----

function loadRecent() {
  try {
    const v = JSON.parse(localStorage.getItem('recent') || '[]');
    return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string' && x; }).slice(0, 5) : [];
  } catch (e) { return []; }
}

function cleanID(id) { return id.indexOf(':') >= 0 ? id : id.replace(/[^0-9]/g, ''); }

function rememberRecent(id) {
  const list = [id].concat(loadRecent().filter(function (x) { return x !== id; })).slice(0, 5);
  try { localStorage.setItem('recent', JSON.stringify(list)); } catch (e) { /* storage off */ }
  drawRecent();
}

function drawRecent() {
  const list = loadRecent();
  $('recentBox').hidden = list.length === 0;
  const box = $('recentChips');
  box.innerHTML = '';
  const names = recentNames();
  list.forEach(function (id) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'chip';
    b.textContent = fmtID(id);
    if (names[id]) {
      const n = document.createElement('span');
      n.className = 'chip-name';
      n.textContent = names[id];
      b.appendChild(n);
    }
    b.addEventListener('click', function () {
      $('peerId').value = fmtID(id);
      $('peerPass').focus();
    });
    box.appendChild(b);
  });
}

// The viewer page keeps each peer's name beside its ID.
function recentNames() {
  try {
    const v = JSON.parse(localStorage.getItem('recentNames') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) { return {}; }
}

// ---- connecting ----

async function connect() {
  if (connecting) return;
  const id = $('peerId').value.trim();
  const pass = $('peerPass').value;
  const btn = $('connectBtn');
  setText('connectErr', '');
  if (!id) {
    const direct = typeof (window.lastState || {}).direct === 'string' && window.lastState.direct !== '';
    setText('connectErr', direct ? "Type the other PC's address." : 'Type the ID of the other PC.');
    return;
  }
  connecting = true;
  // A new session replaces the last one's end reason.
  $('endedBox').hidden = true;
  btn.disabled = true;
  const label = pass ? 'Connecting...' : 'Waiting for them to accept...';
  btn.textContent = label;
  openConnectDialog(label, fmtID(cleanID(id)), !pass);
  let r;
  try {
    r = await api('/api/connect', { id: id, pass: pass });
  } catch (e) {
    r = { error: 'Yarvo did not answer. Try again.' };
  }
  closeConnectDialog();
  btn.disabled = false;
  btn.textContent = 'Connect';
  connecting = false;
  // The user stopped it: back to where they were, with nothing to read.
  if (r && r.cancelled) return;
  if (r && r.error) { setText('connectErr', r.error); return; }
  const clean = cleanID(id);
  if (clean) rememberRecent(clean);
  location.href = '/view.html';
}

// A password connect usually takes a moment; the dialog only shows for the
// ones that wait, so it does not flash.
function openConnectDialog(title, shown, asking) {
  setText('connectTitle', title);
  setText('connectInfo', asking ? 'The person at ' + shown + ' is asked to accept this connection.'
                                : 'Connecting to ' + shown + '.');
  $('connectCancel').disabled = false;
  setText('connectCancel', 'Cancel');
  clearTimeout(connectDialogTimer);
  connectDialogTimer = setTimeout(function () { $('connectModal').hidden = false; }, 250);
}

function closeConnectDialog() {
  clearTimeout(connectDialogTimer);
  $('connectModal').hidden = true;
}

// ---- drawing the state ----

// Set while the copy button says it copied.
let copiedTimer = 0;

// In the direct test mode the other side types an address, not the ID.
function shownID(s) {
  if (typeof s.direct === 'string' && s.direct) return s.direct;
  return s.id ? fmtID(s.id) : '';
}

function drawRemote(s) {
  const direct = typeof s.direct === 'string' && s.direct !== '';
  // A port that could not be opened is nobody's way to this PC: its address is not offered.
  const noAddr = direct && s.net_ok === false;
  setText('myIdLabel', noAddr ? 'No address (direct test mode)' : direct ? 'Your address (direct test mode)' : 'Your ID');
  // The status above says why; the hint only what it means here.
  setText('myIdHint', noAddr ? 'No other PC can connect to this one now.'
                      : direct ? 'Give this address and password to the person who should see and control this PC.'
                               : 'Give this ID and password to the person who should see and control this PC.');
  setText('myId', noAddr ? '---' : shownID(s) || '--- --- ---');
  $('myId').classList.toggle('big-addr', direct);
  setText('copyBtn', copiedTimer ? 'Copied ✓' : copyWords(s));
  // The direct test mode connects by address: the connect box says so.
  setText('peerHint', direct ? 'Type the address of the PC you want to see: its port (such as 7001) or host:port. Without its password, its user is asked to accept.'
                             : 'Type the ID of the PC you want to see. Without its password, its user is asked to accept.');
  setText('peerLabel', direct ? 'Partner address' : 'Partner ID');
  $('peerId').placeholder = direct ? '7001' : '123 456 789';
  setText('myPass', s.pass || '');
  setCheck('bgCheck', s.background && s.autostart !== false);
  if (s.os === 'linux') {
    setText('bgLabel', 'Start when I log in and keep running in the tray');
    setText('recvPlace', '~/Downloads/Yarvo');
  }
  setText('fixedText', s.fixed ? 'Permanent password is set' : 'No permanent password');
  setText('fixedBtn', s.fixed ? 'Change' : 'Set permanent password');
  $('fixedRemove').hidden = !s.fixed;
}

function drawHost(s) {
  const h = s.host;
  $('hostBox').hidden = !h;
  if (!h) {
    renderFiles($('hostFiles'), null);
    // The next session's chat counts from its own first message.
    hostChatSeen = 0;
    hostChatKey = '';
    return;
  }
  let who = String(h.peer || '');
  if (h.peer_id) who += ' (' + fmtID(h.peer_id) + ')';
  else if (h.peer_addr) who += ' (' + h.peer_addr + ')';
  if (h.path) who += ' [' + h.path + ']';
  setText('hostWho', who);
  $('hostWho').title = who;
  setText('hostTime', mmss(h.secs));
  drawSessionBar(s);
  renderFiles($('hostFiles'), h.files);
}

// ---- the host's session bar and chat ----

let hostChatOpen = false, hostChatSeen = 0, hostChatKey = '';

function drawSessionBar(s) {
  const h = s.host;
  setText('hostSince', 'since ' + clockText(Date.now() - (Number(h.secs) || 0) * 1000));
  const off = s.control === false;
  const ctl = $('hostCtl');
  ctl.setAttribute('aria-pressed', String(off));
  setText('hostCtl', off ? 'Turn control back on' : 'Turn control off');
  $('hostCtlNote').hidden = !off;
  const list = Array.isArray(h.chat) ? h.chat : [];
  hostChatKey = drawChatList($('hostChatList'), list, h.peer, hostChatKey);
  if (hostChatOpen) hostChatSeen = lastChatN(list);
  const unread = chatUnread(list, hostChatSeen);
  $('hostChatBadge').hidden = unread === 0;
  setText('hostChatBadge', String(unread));
}

function setHostChat(open) {
  hostChatOpen = open;
  $('hostChat').hidden = !open;
  $('hostChatBtn').setAttribute('aria-pressed', String(open));
  if (open) $('hostChatText').focus();
}

function drawPending(s) {
  const p = s.pending;
  $('pendingModal').hidden = !p;
  if (!p) return;
  setText('pendName', String(p.name || ''));
  $('pendName').title = String(p.name || '');
  setText('pendIdWord', p.addr ? 'from' : 'ID');
  setText('pendId', p.addr ? String(p.addr) : fmtID(p.id || ''));
}

function netLine(net) {
  net = net || {};
  if (net.status === 'online') return 'Internet link: ready - works from anywhere.';
  if (net.status === 'connecting') return 'Internet link: connecting...';
  return 'Internet link: not available now (' + (net.err || 'no internet') + '). Same Wi-Fi still works.';
}

function drawQrs(ph) {
  const urls = Array.isArray(ph.urls) ? ph.urls : [];
  const qrs = Array.isArray(ph.qrs) ? ph.qrs : [];
  const items = [];
  if (ph.net && ph.net.qr) items.push({ src: ph.net.qr, cap: 'From anywhere (mobile data / any Wi-Fi)' });
  qrs.forEach(function (src, i) {
    let cap = 'Same Wi-Fi (faster)';
    if (urls.length > 1 && urls[i]) cap += ' - ' + String(urls[i]).replace(/^http:\/\//, '');
    items.push({ src: src, cap: cap });
  });
  // Replacing the images on every poll would make them flicker.
  const key = JSON.stringify(items);
  if (key === qrKey) return;
  qrKey = key;
  const box = $('phoneQrs');
  box.innerHTML = '';
  items.forEach(function (it) {
    const fig = document.createElement('figure');
    fig.className = 'qr';
    const img = document.createElement('img');
    img.alt = 'QR code';
    img.src = String(it.src);
    const cap = document.createElement('figcaption');
    cap.textContent = it.cap;
    fig.appendChild(img);
    fig.appendChild(cap);
    box.appendChild(fig);
  });
}

// The field shows the port in use, except while it is being typed in or
// holds a value that was just refused (the sentence beside it speaks of it).
let phonePortHeld = false;
function drawPhonePort(ph) {
  const f = $('phonePort');
  f.disabled = !!ph.port_env;
  f.title = ph.port_env ? 'Set by YARVO_PHONE_PORT for this start' : 'The port phones connect to on this network';
  if (document.activeElement === f || phonePortHeld || ph.port === undefined) return;
  if (f.value !== String(ph.port)) f.value = String(ph.port);
}

function drawPhone(s) {
  const ph = s.phone || {};
  setCheck('phoneCheck', ph.on);
  drawPhonePort(ph);
  setText('phonePassText', ph.fixed ? 'Phone password is set: the link stays the same, bookmark it on your phone'
                                    : 'No phone password (new link and PIN every time)');
  setText('phonePassBtn', ph.fixed ? 'Change' : 'Set phone password');
  $('phonePassRemove').hidden = !ph.fixed;
  $('phoneOn').hidden = !ph.on;
  if (!ph.on) return;
  $('phoneSess').hidden = !ph.sess;
  if (ph.sess) {
    setText('phoneIp', String(ph.sess.ip || ''));
    setText('phoneTime', mmss(ph.sess.secs));
  }
  drawQrs(ph);
  setText('phoneNet', netLine(ph.net));
  $('phoneNet').className = 'link-status ' + ((ph.net && ph.net.status) || 'offline');
  const urls = Array.isArray(ph.urls) ? ph.urls : [];
  setText('phoneAddrs', urls.length ? urls.join('   or   ') : 'No Wi-Fi / network address found');
  const pub = ph.net && ph.net.url;
  $('phonePublic').hidden = !pub;
  if (pub) {
    setText('phonePublic', (ph.fixed ? 'Permanent link (open on the phone, then type your phone password): '
                                     : 'Anywhere: ') + pub);
  }
  setText('phonePin', String(ph.pin || ''));
  // The PC drew a new PIN by itself after too many wrong ones: say so beside it.
  $('phonePinNote').hidden = !ph.pin_note;
  setText('phonePinNote', String(ph.pin_note || ''));
  // New phones may not log in with a PIN for a while: say until when.
  const pause = ph.pin_pause;
  $('phonePinPause').hidden = !pause;
  if (pause) {
    const end = new Date(Number(pause.end) || Date.now() + 1000 * (Number(pause.secs) || 0));
    setText('phonePinPause', 'PIN logins from new phones are paused until ' +
      end.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' }) +
      ' because of many wrong PINs. Phones that have logged in here before and the phone password still work.' +
      ' "New PIN" ends the pause.');
  }
}

function drawAccount(s) {
  const a = s.acct || {};
  const signedIn = !!a.in;
  const needed = !!a.need && !signedIn;
  const shown = String(a.name || a.email || '');
  setText('acctLabel', signedIn && shown ? shown : 'Account');
  $('signinBadge').hidden = !needed;
  $('signinBar').hidden = !needed || currentPage() === 'account';
  $('acctIn').hidden = !signedIn;
  $('acctTest').hidden = signedIn || !!a.need;
  $('acctBusy').hidden = signedIn || !a.need || !a.busy;
  $('acctOut').hidden = signedIn || !a.need || !!a.busy;
  if (signedIn) {
    setText('acctAvatar', (shown.charAt(0) || '?').toUpperCase());
    setText('acctName', shown);
    setText('acctEmail', String(a.email || ''));
  }
  if (a.err && !signinErr) setText('acctErr', a.err);
  else if (!signinErr) setText('acctErr', '');
  // The browser did not come (or not back): the address, for any browser here.
  const link = a.busy && typeof a.url === 'string' ? a.url : '';
  $('acctLink').hidden = !link;
  setText('acctBusyText', link ? 'Waiting for the sign-in to be finished in a browser...'
                               : 'Finish the sign-in in the browser window that opened...');
  if ($('acctLinkText').value !== link) $('acctLinkText').value = link;
  drawSignInWords(s.server || {});
}

// "Sign in with NAME" when the server names one way, else "Sign in" (its
// own page then offers every way); the logo only beside Google's name.
function drawSignInWords(sv) {
  const name = typeof sv.signin_with === 'string' ? sv.signin_with : '';
  document.querySelectorAll('[data-signin-words]').forEach(function (el) {
    const words = name ? 'Sign in with ' + name : 'Sign in';
    if (el.textContent !== words) el.textContent = words;
  });
  document.querySelectorAll('[data-signin-logo]').forEach(function (el) { el.hidden = name !== 'Google'; });
}

// The server field shows the saved address, except while it is being typed
// in or holds one that was just refused (the sentence below speaks of it).
let serverHeld = false, serverSaving = false;
function drawServer(s) {
  const sv = s.server || {};
  const f = $('serverAddr');
  const env = typeof sv.env === 'string' ? sv.env : '';
  f.disabled = !!env;
  $('serverSave').hidden = !!env;
  f.placeholder = sv.default ? String(sv.default) + ' (Yarvo\'s own server)' : '';
  setText('serverNote', env
    ? 'YARVO_RELAY chooses the server for this start of Yarvo: ' + env + '. Start Yarvo without it to choose the server here.'
    : 'Your account, the network of your PCs and the phone link from anywhere go through this server. ' +
      'Leave it empty for Yarvo\'s own server.');
  if (env) { if (f.value !== env) f.value = env; return; }
  if (document.activeElement === f || serverHeld || serverSaving) return;
  const shown = String(sv.address || '');
  if (f.value !== shown) f.value = shown;
}

async function saveServer() {
  if (serverSaving) return;
  serverSaving = true;
  const btn = $('serverSave');
  btn.disabled = true;
  setText('serverSave', 'Checking...');
  setText('serverErr', '');
  $('serverOk').hidden = true;
  let r;
  try {
    r = await api('/api/server', { address: $('serverAddr').value });
  } catch (e) {
    r = { error: 'Yarvo did not answer. Try again.' };
  }
  btn.disabled = false;
  setText('serverSave', 'Save');
  serverSaving = false;
  if (r && r.error) {
    serverHeld = true;
    setText('serverErr', r.error);
  } else {
    serverHeld = false;
    $('serverAddr').blur();
    setText('serverOk', 'Saved. Sign in to your account on this server to go online.');
    $('serverOk').hidden = false;
  }
  refresh();
}

function joinAnd(list) {
  if (list.length < 2) return list.join('');
  return list.slice(0, -1).join(', ') + ' and ' + list[list.length - 1];
}

function guessSentence(g) {
  const n = Math.max(0, Math.floor(Number(g.n) || 0));
  // "from" names who tried as far as it is known; "addrs" only where it is missing.
  const who = Array.isArray(g.from) && g.from.length ? g.from : g.addrs;
  const from = Array.isArray(who) ? who.map(String) : [];
  let t = (n === 1 ? '1 wrong password was tried' : n + ' wrong passwords were tried') +
          ' for this PC in the last 5 minutes';
  if (from.length) t += ', from ' + joinAnd(from);
  t += '.';
  if (g.limited) t += ' Yarvo is slowing down password checks for this PC: at most one every 3 seconds.';
  return t;
}

// The boxes above the pages: what the user should know whichever page shows.
function drawNotes(s) {
  const a = s.acct || {};
  // The sign-in bar already says why this PC is not online.
  const netBad = !s.net_ok && !!s.net && !(a.need && !a.in);
  $('netBox').hidden = !netBad;
  if (netBad) setText('netSentence', String(s.net));

  const g = s.guesses;
  const guessed = !!g && Number(g.n) > 0;
  $('guessBox').hidden = !guessed;
  if (guessed) {
    setText('guessText', guessSentence(g));
    // A new session password leaves the permanent one as it was.
    setText('guessAdvice', s.fixed
      ? 'If you did not expect this, make a new password and change the permanent password; give them only to people you know.'
      : 'If you did not expect this, make a new password and give it only to people you know.');
  }

  const e = s.ended;
  const ended = !!e && !connecting && e.seq !== endedDismissed;
  $('endedBox').hidden = !ended;
  if (ended) setText('endedText', String(e.reason || ''));

  const he = s.host_ended;
  const hostEnded = !!he && he.seq !== hostEndedDismissed;
  $('hostEndedBox').hidden = !hostEnded;
  if (hostEnded) setText('hostEndedText', String(he.text || ''));
}

// Everything the page shows is the program's state; once the program stops
// answering, none of it is true any more, and a click would go nowhere.
function setOffline(on) {
  if (offline === on) return;
  offline = on;
  $('gone').hidden = !on;
  document.querySelectorAll('.menubar, .frame, .modal').forEach(function (el) { el.inert = on; });
  if (!on) return; // the poll that found the program again draws the rest
  closeMenus();
  $('hostBox').hidden = true;
  $('phoneSess').hidden = true;
  $('pendingModal').hidden = true;
  setText('netText', 'Yarvo is not running');
  $('netDot').className = 'dot dot-bad';
}

function drawStatus(s) {
  setText('netText', String(s.net || ''));
  $('netDot').className = 'dot ' + (s.net_ok ? 'dot-ok' : 'dot-warn');
  setText('verText', 'Yarvo ' + (s.version || ''));
}

// Opened without its link (a bookmark, a typed address), the page cannot
// get in by itself; it says how to.
const NO_TOKEN = 'This page needs the link Yarvo opens itself. To get in, start Yarvo again: ' +
                 'it brings its window forward or opens this page with its link.';

async function refresh() {
  if (polling) return;
  polling = true;
  let s;
  try {
    s = await fetchState(document.visibilityState === 'visible');
    misses = 0;
  } catch (e) {
    if (!TOK && e && !e.down) {
      setText('goneText', NO_TOKEN);
      setOffline(true);
    }
    if (e && e.down && ++misses >= STATE_MISSES) setOffline(true);
    return;
  } finally {
    polling = false;
  }
  if (!s || typeof s !== 'object' || !s.id && s.error) return;
  setOffline(false);
  window.lastState = s;
  drawRemote(s);
  drawHost(s);
  drawPending(s);
  drawPhone(s);
  drawAccount(s);
  drawServer(s);
  if (window.drawPCName) window.drawPCName(s);
  drawNotes(s);
  setCheck('ctlCheck', s.control);
  setCheck('clipCheck', s.clipboard);
  drawStatus(s);
  document.body.classList.remove('booting');
  if (s.view && !connecting) location.href = '/view.html';
}

// ---- controls ----

async function signIn() {
  showPage('account');
  signinErr = '';
  setText('acctErr', '');
  try {
    const r = await api('/api/signin', {});
    if (r && r.error) { signinErr = r.error; setText('acctErr', r.error); }
  } catch (e) { /* the next poll shows what happened */ }
  refresh();
}

function post(path, body) {
  return api(path, body || {}).catch(function () { return {}; }).then(function (r) { refresh(); return r; });
}

function copyText(text) {
  function viaSelection() {
    const ta = document.createElement('textarea');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } finally { ta.remove(); }
  }
  // Some embedded windows refuse the clipboard API even on a secure page.
  if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text).catch(viaSelection);
  viaSelection();
  return Promise.resolve();
}

function isDirect(s) { return typeof s.direct === 'string' && s.direct !== ''; }
function copyWords(s) { return isDirect(s) ? 'Copy address + password' : 'Copy ID + password'; }
$('copyBtn').addEventListener('click', function () {
  const s = window.lastState || {};
  copyText((isDirect(s) ? 'Yarvo address: ' : 'Yarvo ID: ') + shownID(s) + '\nPassword: ' + (s.pass || '')).catch(function () {});
  $('copyBtn').textContent = 'Copied ✓';
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(function () { copiedTimer = 0; $('copyBtn').textContent = copyWords(window.lastState || {}); }, 1500);
});
$('newPass').addEventListener('click', function () { post('/api/newpass'); });
$('guessNewPass').addEventListener('click', function () { post('/api/newpass'); });

$('endedOk').addEventListener('click', function () {
  const e = (window.lastState || {}).ended;
  if (e) endedDismissed = e.seq;
  $('endedBox').hidden = true;
  post('/api/endseen');
});

$('hostEndedOk').addEventListener('click', function () {
  const he = (window.lastState || {}).host_ended;
  $('hostEndedBox').hidden = true;
  if (!he) return;
  hostEndedDismissed = he.seq;
  post('/api/hostendseen', { seq: he.seq });
});

document.addEventListener('keydown', function (ev) {
  if (ev.key === 'Escape' && !$('connectModal').hidden && !$('connectCancel').disabled) $('connectCancel').click();
});
$('connectCancel').addEventListener('click', function () {
  $('connectCancel').disabled = true;
  setText('connectCancel', 'Cancelling...');
  // The connect's own answer closes the dialog.
  api('/api/connectcancel', {}).catch(function () {});
});

$('bgCheck').addEventListener('change', async function () {
  try {
    const r = await api('/api/background', { on: $('bgCheck').checked });
    if (r && r.error) alert(r.error);
  } catch (e) { /* the next poll shows the real setting */ }
  $('bgCheck').blur();
  refresh();
});
$('fixedBtn').addEventListener('click', function () { openPassDialog('fixed'); });
$('fixedRemove').addEventListener('click', function () { post('/api/fixedpass', { pass: '' }); });

$('connectBtn').addEventListener('click', connect);
['peerId', 'peerPass'].forEach(function (id) {
  $(id).addEventListener('keydown', function (ev) { if (ev.key === 'Enter') connect(); });
});

$('hostEnd').addEventListener('click', function () { post('/api/hostend'); });
$('hostCtl').addEventListener('click', function () {
  const on = $('hostCtl').getAttribute('aria-pressed') === 'true';
  $('ctlCheck').checked = on;
  post('/api/control', { on: on });
});
$('hostChatBtn').addEventListener('click', function () { setHostChat(!hostChatOpen); refresh(); });
$('hostChatText').addEventListener('keydown', function (ev) {
  if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); $('hostChatForm').requestSubmit(); }
});
$('hostChatForm').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  const text = $('hostChatText').value;
  if (!text.trim()) return;
  setText('hostChatErr', '');
  let r;
  try { r = await api('/api/chat', { side: 'host', text: text }); } catch (e) { r = { error: 'Yarvo did not answer. Try again.' }; }
  if (r && r.error) { setText('hostChatErr', r.error); return; }
  $('hostChatText').value = '';
  refresh();
});
cancelFromList($('hostFiles'), 'host');
$('hostSend').addEventListener('click', function () { $('hostPicker').click(); });
$('hostPicker').addEventListener('change', function () {
  const files = Array.from($('hostPicker').files || []);
  $('hostPicker').value = '';
  if (files.length) sendFiles('host', files);
});

$('pendAccept').addEventListener('click', function () { $('pendingModal').hidden = true; post('/api/accept', { ok: true }); });
$('pendDeny').addEventListener('click', function () { $('pendingModal').hidden = true; post('/api/accept', { ok: false }); });

$('phoneCheck').addEventListener('change', async function () {
  const on = $('phoneCheck').checked;
  setText('phoneErr', '');
  try {
    const r = await api('/api/phone', { on: on });
    if (r && r.error) { setText('phoneErr', r.error); $('phoneCheck').checked = false; }
  } catch (e) {
    $('phoneCheck').checked = false;
  }
  $('phoneCheck').blur();
  refresh();
});
$('phonePort').addEventListener('input', function () { phonePortHeld = true; });
$('phonePort').addEventListener('change', async function () {
  setText('phoneErr', '');
  try {
    const r = await api('/api/phoneport', { port: $('phonePort').value.trim() });
    if (r && r.error) setText('phoneErr', r.error);
    else phonePortHeld = false;
  } catch (e) {
    phonePortHeld = false;
  }
  refresh();
});
$('phonePort').addEventListener('keydown', function (e) { if (e.key === 'Enter') $('phonePort').blur(); });
$('phonePassBtn').addEventListener('click', function () { openPassDialog('phone'); });
$('phonePassRemove').addEventListener('click', function () { post('/api/phonepass', { pass: '' }); });
$('phonePinBtn').addEventListener('click', function () { post('/api/phonepin'); });
$('phoneEnd').addEventListener('click', function () { post('/api/phoneend'); });

$('openFolder').addEventListener('click', function () { api('/api/openfolder', {}).catch(function () {}); });

['ctlCheck', 'clipCheck'].forEach(function (id) {
  $(id).addEventListener('change', function () {
    const route = id === 'ctlCheck' ? '/api/control' : '/api/clipboard';
    post(route, { on: $(id).checked }).then(function () { $(id).blur(); });
  });
});

document.querySelectorAll('[data-signin]').forEach(function (b) { b.addEventListener('click', signIn); });
$('signinCancel').addEventListener('click', function () { signinErr = ''; post('/api/signincancel'); });
$('signout').addEventListener('click', function () { post('/api/signout'); });
$('serverSave').addEventListener('click', saveServer);
$('serverAddr').addEventListener('input', function () { serverHeld = true; $('serverOk').hidden = true; });
$('serverAddr').addEventListener('keydown', function (e) { if (e.key === 'Enter') saveServer(); });

let linkCopiedTimer = 0;
$('acctLinkCopy').addEventListener('click', function () {
  copyText($('acctLinkText').value).catch(function () {});
  setText('acctLinkCopy', 'Copied ✓');
  clearTimeout(linkCopiedTimer);
  linkCopiedTimer = setTimeout(function () { setText('acctLinkCopy', 'Copy'); }, 1500);
});
$('acctLinkText').addEventListener('focus', function () { $('acctLinkText').select(); });

drawRecent();
refresh();
setInterval(refresh, 1000);
