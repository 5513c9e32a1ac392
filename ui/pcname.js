// The Options page's "This PC's name". The field shows the name in force,
// except while it is being typed in or holds one just refused (the
// sentence below it speaks of that one). A saved name is in force at once:
// the next connection, the phone and the account's other PCs see it.
(function () {
  let held = false, saving = false;

  window.drawPCName = function (s) {
    const f = $('pcName');
    if (document.activeElement === f || held || saving) return;
    const shown = String(s.name || '');
    if (f.value !== shown) f.value = shown;
  };

  async function save() {
    if (saving) return;
    saving = true;
    const btn = $('pcNameSave');
    btn.disabled = true;
    setText('pcNameErr', '');
    $('pcNameOk').hidden = true;
    let r;
    try {
      r = await api('/api/pcname', { name: $('pcName').value });
    } catch (e) {
      r = { error: 'Yarvo did not answer. Try again.' };
    }
    btn.disabled = false;
    saving = false;
    if (r && r.error) {
      held = true;
      setText('pcNameErr', r.error);
    } else {
      held = false;
      $('pcName').value = String(r.name || '');
      $('pcName').blur();
      setText('pcNameOk', 'Saved. This PC is now called ' + String(r.name || '') + '.');
      $('pcNameOk').hidden = false;
    }
    refresh();
  }

  $('pcNameSave').addEventListener('click', save);
  $('pcName').addEventListener('input', function () { held = true; $('pcNameOk').hidden = true; });
  $('pcName').addEventListener('keydown', function (e) { if (e.key === 'Enter') save(); });
})();
