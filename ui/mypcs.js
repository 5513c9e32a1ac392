// "My PCs" on the home page: the account's other PCs as the Yarvo server
// knows them, with a dot for online and the last time each was seen. A
// click puts the PC's ID into the connect box, nothing more: its password
// or its user's accept still decide. "Remove" (after a confirm) takes a PC
// off the account: it is signed out there and needs a new sign-in to come
// back. Everything the server says is shown as text, never as markup.
(function () {
  const REFRESH_MS = (window.yarvoTiming && window.yarvoTiming.myPCs) || 10000;
  let loading = false;
  let asking = '';     // the ID whose removal waits for its confirm
  let last = null;     // the last answer, drawn again after a confirm or a cancel

  function osName(os) { return os === 'windows' ? 'Windows' : os === 'linux' ? 'Linux' : ''; }
  function pcName(p) { return p.name || 'PC ' + fmtID(p.id); }

  function seenWords(p, now) {
    if (p.online) return 'Online';
    if (typeof p.last_seen !== 'number') return 'Offline, not seen yet';
    const mins = Math.floor(Math.max(0, now - p.last_seen) / 60000);
    if (mins < 1) return 'Offline, last seen just now';
    if (mins < 60) return 'Offline, last seen ' + mins + (mins === 1 ? ' minute' : ' minutes') + ' ago';
    const hours = Math.floor(mins / 60);
    if (hours < 24) return 'Offline, last seen ' + hours + (hours === 1 ? ' hour' : ' hours') + ' ago';
    const days = Math.floor(hours / 24);
    if (days === 1) return 'Offline, last seen yesterday';
    if (days < 60) return 'Offline, last seen ' + days + ' days ago';
    return 'Offline, last seen on ' + new Date(p.last_seen).toLocaleDateString();
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function row(p, now) {
    const li = el('li', 'mypc');
    li.dataset.id = p.id;
    if (asking === p.id) {
      li.classList.add('mypc-asking');
      li.appendChild(el('div', 'mypc-ask', 'Remove ' + pcName(p) + ' (' + fmtID(p.id) + ') from your PCs? ' +
        'It is signed out there and comes back only when someone signs in on it again.'));
      const acts = el('div', 'mypc-acts');
      const yes = el('button', 'btn btn-small btn-danger', 'Remove');
      yes.type = 'button';
      yes.dataset.remove = p.id;
      const no = el('button', 'btn btn-small btn-ghost', 'Cancel');
      no.type = 'button';
      no.addEventListener('click', function () { asking = ''; draw(last); });
      yes.addEventListener('click', function () { removePC(p.id); });
      acts.appendChild(yes);
      acts.appendChild(no);
      li.appendChild(acts);
      return li;
    }
    const pick = el('button', 'mypc-pick');
    pick.type = 'button';
    pick.title = 'Put ' + fmtID(p.id) + ' into the Partner ID box';
    pick.appendChild(el('span', 'dot ' + (p.online ? 'dot-ok' : 'dot-off')));
    const text = el('span', 'mypc-text');
    const top = el('span', 'mypc-top');
    // A PC that never told its name goes by its ID alone.
    top.appendChild(el('b', 'mypc-name cut', p.name || fmtID(p.id)));
    if (p.name) top.appendChild(el('span', 'mypc-id', fmtID(p.id)));
    text.appendChild(top);
    const os = osName(p.os);
    text.appendChild(el('span', 'mypc-seen muted', (os ? os + ' · ' : '') + seenWords(p, now)));
    pick.appendChild(text);
    pick.addEventListener('click', function () {
      $('peerId').value = fmtID(p.id);
      $('peerPass').focus();
    });
    li.appendChild(pick);
    const rm = el('button', 'btn btn-small btn-danger-ghost mypc-rm', 'Remove');
    rm.type = 'button';
    rm.setAttribute('aria-label', 'Remove ' + pcName(p) + ' from your PCs');
    rm.addEventListener('click', function () { asking = p.id; draw(last); });
    li.appendChild(rm);
    return li;
  }

  function draw(r) {
    const box = $('myPCsBox');
    if (!r || !r.in) { box.hidden = true; return; }
    last = r;
    box.hidden = false;
    const list = $('myPCsList');
    list.innerHTML = '';
    const pcs = Array.isArray(r.pcs) ? r.pcs : [];
    const now = typeof r.now === 'number' ? r.now : Date.now();
    pcs.forEach(function (p) { list.appendChild(row(p, now)); });
    let note = '';
    if (r.error) note = r.error;
    else if (r.wait) note = 'Your other PCs show here once this PC is online.';
    else if (!pcs.length) note = 'No other PC is signed in with this account yet. Sign in with the same account on another PC and it shows here.';
    setText('myPCsNote', note);
    $('myPCsNote').hidden = !note;
  }

  // The page's own state record (home.js) says whether there is an
  // account: signed out, or in the direct test mode, nothing is asked.
  function signedIn() {
    const s = window.lastState;
    return !!(s && s.acct && s.acct.in);
  }

  async function load() {
    if (!signedIn()) { draw(null); return; }
    if (loading || document.visibilityState === 'hidden') return;
    loading = true;
    try {
      draw(await api('/api/mypcs', {}));
    } catch (e) {
      // The program is away: home.js says so for the whole page.
    } finally {
      loading = false;
    }
  }

  async function removePC(id) {
    let r;
    try { r = await api('/api/mypcremove', { id: id }); } catch (e) { r = { error: 'Yarvo did not answer. Try again.' }; }
    asking = '';
    setText('myPCsErr', r && r.error ? r.error : '');
    await load();
  }

  // A sign-in shows the list at once, a sign-out hides it at once.
  let wasIn = false;
  setInterval(function () {
    if (signedIn() === wasIn) return;
    wasIn = signedIn();
    load();
  }, 500);
  window.loadMyPCs = load;
  document.addEventListener('visibilitychange', load);
  setInterval(load, REFRESH_MS);
})();
