'use strict';
// Shared by the home window and the viewer page: the token, the API call and
// the small formatters both pages show.

// The window opens the link once with the token after "#"; later pages of the
// same window read it back from session storage. The fragment is removed so
// the token does not linger in the address bar or the history.
(function keepToken() {
  if (location.hash.length > 1) {
    try { sessionStorage.setItem('tok', location.hash.slice(1)); } catch (e) { /* storage off */ }
    history.replaceState(null, '', location.pathname + location.search);
  }
})();

const TOK = (function () {
  try { return sessionStorage.getItem('tok') || ''; } catch (e) { return ''; }
})();

function $(id) { return document.getElementById(id); }

// Throws when the request fails or the answer is not JSON (the token guard
// answers plain text), so callers can tell "no answer" from an API error.
async function api(path, body) {
  const opt = { method: body === undefined ? 'GET' : 'POST',
                headers: { 'X-Token': TOK, 'Content-Type': 'application/json' } };
  if (body !== undefined) opt.body = JSON.stringify(body);
  const r = await fetch(path, opt);
  return r.json();
}

// Both pages poll the state record; when it stops answering they say so
// instead of showing the last picture as if it were live.
const NOT_RUNNING = 'Yarvo is not running. Start Yarvo again to use this window.';
// The state record never waits on the network or the disk, so a live program
// answers in milliseconds; a poll that takes this long means it is stuck or gone.
const STATE_TIMEOUT_MS = (window.yarvoTiming && window.yarvoTiming.stateTimeout) || 4000;
// One failed poll can be a page that is leaving; two in a row are the program.
const STATE_MISSES = 2;

// Resolves with the state record. Rejects with err.down set when the program
// did not answer at all (refused, reset or timed out); an answer that is not
// JSON (the token guard's refusal) rejects without it.
async function fetchState(seen) {
  const ctl = new AbortController();
  const timer = setTimeout(function () { ctl.abort(); }, STATE_TIMEOUT_MS);
  try {
    // seen: the page is in front of the user (the host's chat notices wait while it is).
    const r = await fetch('/api/state' + (seen ? '?seen=1' : ''), { headers: { 'X-Token': TOK }, signal: ctl.signal, cache: 'no-store' });
    return await r.json();
  } catch (e) {
    if (e && (e.name === 'AbortError' || e instanceof TypeError)) {
      const down = new Error('no answer from Yarvo');
      down.down = true;
      throw down;
    }
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

function fmtID(id) {
  const s = String(id == null ? '' : id);
  return /^[0-9]{9}$/.test(s) ? s.slice(0, 3) + ' ' + s.slice(3, 6) + ' ' + s.slice(6) : s;
}

function fmtSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(0) + ' KB';
  if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1073741824).toFixed(2) + ' GB';
}

function esc(s) {
  return String(s == null ? '' : s)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function filePercent(f) {
  const size = Number(f.size) || 0, done = Number(f.done) || 0;
  if (size > 0) return Math.max(0, Math.min(100, Math.round(done * 100 / size)));
  return (f.state === 'sending' || f.state === 'receiving') ? 0 : 100;
}

function renderFiles(box, list) {
  if (!box) return;
  if (!Array.isArray(list) || list.length === 0) { box.innerHTML = ''; return; }
  box.innerHTML = list.slice(0, 6).map(function (f) {
    const state = String(f.state || '');
    const running = state === 'queued' || state === 'sending' || state === 'receiving';
    return '<div class="xfer xfer-' + esc(state) + '">' +
      '<div class="xfer-bar" style="width:' + filePercent(f) + '%"></div>' +
      '<span class="xfer-dir">' + (f.dir === 'in' ? '↓' : '↑') + '</span>' +
      '<span class="xfer-name" title="' + esc(f.name) + '">' + esc(f.name) + '</span>' +
      '<span class="xfer-meta">' + fmtSize(f.done) + ' / ' + fmtSize(f.size) + ' · ' + esc(state) + xferPace(f) + '</span>' +
      (running ? '<button type="button" class="xfer-x" title="Cancel this transfer" aria-label="Cancel this transfer" data-cancel="' +
                 esc(String(Number(f.id) || 0)) + '" data-dir="' + (f.dir === 'in' ? 'in' : 'out') + '"></button>' : '') +
      '</div>';
  }).join('');
}

// " · 1.2 MB/s · 0:14 left" while a transfer runs and its speed is known.
function xferPace(f) {
  const rate = Number(f.rate) || 0;
  if (!rate || (f.state !== 'sending' && f.state !== 'receiving')) return '';
  let s = ' · ' + fmtSize(rate) + '/s';
  if (f.left != null) {
    const left = Math.max(0, Math.round(Number(f.left) || 0));
    s += ' · ' + Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0') + ' left';
  }
  return s;
}

// A cancel button of a list renderFiles drew stops that transfer of side.
function cancelFromList(box, side) {
  if (!box) return;
  box.addEventListener('click', function (ev) {
    const b = ev.target.closest && ev.target.closest('[data-cancel]');
    if (!b) return;
    b.disabled = true;
    api('/api/filecancel', { side: side, id: Number(b.dataset.cancel), dir: b.dataset.dir }).catch(function () {});
  });
}

// One upload at a time: the program streams each upload straight into the
// session, so parallel uploads would only compete for the same connection.
// Progress and failures show up in the transfer lists, not here.
async function sendFiles(side, files) {
  for (const f of Array.from(files || [])) {
    const q = '?side=' + encodeURIComponent(side) + '&name=' + encodeURIComponent(f.name) +
              '&size=' + f.size;
    try {
      await fetch('/api/sendfile' + q, { method: 'POST', headers: { 'X-Token': TOK }, body: f });
    } catch (e) { /* shown as failed in the list */ }
  }
}

function clockText(ms) {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// Redraws a chat box when the list changed since drawnKey (the key it
// returns); peer names the other side. Text only: every message and name
// goes in through textContent.
function drawChatList(box, list, peer, drawnKey) {
  const key = list.length ? list.length + ':' + list[list.length - 1].n : '';
  if (key === drawnKey) return key;
  box.textContent = '';
  list.forEach(function (m) {
    const div = document.createElement('div');
    div.className = 'msg' + (m.mine ? ' msg-mine' : '');
    div.textContent = String(m.text || '');
    const at = document.createElement('span');
    at.className = 'msg-at';
    at.textContent = (m.mine ? 'You' : String(peer || 'Them')) + ' · ' + clockText((Number(m.at) || 0) * 1000);
    div.appendChild(at);
    box.appendChild(div);
  });
  box.scrollTop = box.scrollHeight;
  return key;
}

function lastChatN(list) { return list.length ? Number(list[list.length - 1].n) || 0 : 0; }

// Messages from the other side after the last one the user saw.
function chatUnread(list, seen) {
  return list.filter(function (m) { return !m.mine && Number(m.n) > seen; }).length;
}
