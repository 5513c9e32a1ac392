'use strict';
// The home window's chrome: pages, drop-down menus, the tip and the password
// dialog. What the state record says is filled in by home.js.

const PAGES = ['remote', 'phone', 'files', 'options', 'account', 'about'];

function showPage(name) {
  if (PAGES.indexOf(name) < 0) name = 'remote';
  PAGES.forEach(function (p) { $('page-' + p).hidden = p !== name; });
  document.querySelectorAll('.side-btn').forEach(function (b) {
    b.classList.toggle('active', b.dataset.page === name);
  });
  try { sessionStorage.setItem('page', name); } catch (e) { /* storage off */ }
  document.body.dataset.page = name;
  // The Account page says the same as the bar; the next poll brings it back elsewhere.
  if (name === 'account') $('signinBar').hidden = true;
}

function currentPage() { return document.body.dataset.page || 'remote'; }

// ---- menus ----

function closeMenus() {
  document.querySelectorAll('.menu.open').forEach(function (m) { m.classList.remove('open'); });
}

function openMenu(menu) {
  closeMenus();
  menu.classList.add('open');
}

document.querySelectorAll('.menu-top').forEach(function (top) {
  const menu = top.parentElement;
  top.addEventListener('click', function (ev) {
    ev.stopPropagation();
    if (menu.classList.contains('open')) closeMenus(); else openMenu(menu);
  });
  top.addEventListener('mouseenter', function () {
    if (document.querySelector('.menu.open') && !menu.classList.contains('open')) openMenu(menu);
  });
});

document.addEventListener('click', function (ev) {
  if (!ev.target.closest('.menu')) closeMenus();
});
document.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') closeMenus(); });
window.addEventListener('blur', closeMenus);

let tipTimer = 0;
function showTip(text) {
  const t = $('tip');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(tipTimer);
  tipTimer = setTimeout(function () { t.hidden = true; }, 1800);
}

const MENU_ACTIONS = {
  remote: function () { showPage('remote'); },
  copy: function () { $('copyBtn').click(); showTip('ID and password copied'); },
  newpass: function () { showPage('remote'); $('newPass').click(); showTip('New password made'); },
  hostend: function () { if (!$('hostBox').hidden) $('hostEnd').click(); },
  options: function () { showPage('options'); },
  phone: function () { showPage('phone'); },
  fixedpass: function () { showPage('remote'); openPassDialog('fixed'); },
  openfolder: function () { api('/api/openfolder', {}).catch(function () {}); },
  files: function () { showPage('files'); },
  account: function () { showPage('account'); },
  about: function () { showPage('about'); },
};

document.querySelectorAll('.menu-drop button').forEach(function (b) {
  b.addEventListener('click', function (ev) {
    ev.stopPropagation();
    closeMenus();
    if (!b.disabled) MENU_ACTIONS[b.dataset.act]();
  });
});

document.querySelectorAll('.side-btn').forEach(function (b) {
  b.addEventListener('click', function () { showPage(b.dataset.page); });
});
document.querySelectorAll('[data-goto]').forEach(function (b) {
  b.addEventListener('click', function () { showPage(b.dataset.goto); });
});

// ---- password dialog (permanent and phone password) ----

const PASS_KINDS = {
  fixed: { title: 'Permanent password', route: '/api/fixedpass',
           info: 'With a permanent password you can connect to this PC at any time, without anybody accepting. The session password keeps working beside it.' },
  phone: { title: 'Phone password', route: '/api/phonepass',
           info: 'With a phone password the phone link stays the same: bookmark it on your phone and log in with this password instead of a new PIN.' },
};
let passKind = 'fixed';

function openPassDialog(kind) {
  passKind = PASS_KINDS[kind] ? kind : 'fixed';
  $('passTitle').textContent = PASS_KINDS[passKind].title;
  $('passInfo').textContent = PASS_KINDS[passKind].info;
  $('passErr').textContent = '';
  $('passModal').hidden = false;
  $('pass1').focus();
}

function closePassDialog() {
  $('passModal').hidden = true;
  $('pass1').value = '';
  $('pass2').value = '';
  $('passErr').textContent = '';
}

async function savePass() {
  const p1 = $('pass1').value, p2 = $('pass2').value;
  if (p1.length < 8) { $('passErr').textContent = 'Use at least 8 characters.'; return; }
  if (p1 !== p2) { $('passErr').textContent = 'The two passwords are not the same.'; return; }
  const kind = passKind;
  $('passSave').disabled = true;
  try {
    const r = await api(PASS_KINDS[kind].route, { pass: p1 });
    if (r && r.error) { $('passErr').textContent = r.error; return; }
    if (kind === 'phone') {
      // A phone password is only useful when the phone can always reach the PC.
      const s = window.lastState || {};
      if (!(s.phone && s.phone.on)) await api('/api/phone', { on: true }).catch(function () {});
      if (!(s.background && s.autostart !== false)) await api('/api/background', { on: true }).catch(function () {});
    }
    closePassDialog();
    if (typeof refresh === 'function') refresh();
  } catch (e) {
    $('passErr').textContent = 'Yarvo did not answer. Try again.';
  } finally {
    $('passSave').disabled = false;
  }
}

$('passSave').addEventListener('click', savePass);
$('passCancel').addEventListener('click', closePassDialog);
$('pass1').addEventListener('keydown', function (ev) { if (ev.key === 'Enter') $('pass2').focus(); });
$('pass2').addEventListener('keydown', function (ev) { if (ev.key === 'Enter') savePass(); });
document.addEventListener('keydown', function (ev) {
  if (ev.key === 'Escape' && !$('passModal').hidden) closePassDialog();
});

// ---- small things that follow the rest of the page ----

setInterval(function () {
  const v = (window.lastState && window.lastState.version) || '';
  $('aboutVersion').textContent = 'Version ' + v;
  $('mDisconnect').disabled = $('hostBox').hidden;
  $('phoneBadge').hidden = !$('phoneCheck').checked;
}, 500);

showPage((function () {
  try { return sessionStorage.getItem('page'); } catch (e) { return null; }
})());
