// The plausible desktop the page tests show as the other PC's screen: on its
// display in a chromium window of its own (pages.test.mjs), and cut into
// tiles for the stand-in (standin.test.mjs).
export const desktopHTML = (w, h) => `<body style="margin:0;width:${w}px;height:${h}px;overflow:hidden;font:14px sans-serif;
      background:linear-gradient(135deg,#2b5876 0%,#4e4376 100%)">
    <div style="position:absolute;left:70px;top:60px;width:700px;height:430px;background:#fff;border-radius:8px;
        box-shadow:0 20px 50px rgba(0,0,0,.4);overflow:hidden">
      <div style="height:34px;background:#eef1f6;border-bottom:1px solid #d5dae3;display:flex;align-items:center;padding:0 12px;color:#333">
        Quarterly report.txt - Notes</div>
      <div style="padding:18px 22px;color:#222;line-height:1.7">
        <h2 style="margin:0 0 10px;font-size:20px">Quarterly report</h2>
        <p>Sales rose by twelve percent against the same quarter last year.</p>
        <p>Next steps: update the price list, call the two new customers, book the venue for June.</p>
        <p style="color:#777">Draft - last edited today at 10:42</p></div></div>
    <div style="position:absolute;left:830px;top:110px;width:360px;height:250px;background:#1e1e2e;border-radius:8px;
        box-shadow:0 20px 50px rgba(0,0,0,.4);color:#9fe3a5;font:13px monospace;padding:16px;white-space:pre">$ ls
Documents  Downloads  Music  Pictures
$ df -h /
Filesystem  Size  Used Avail Use%
/dev/sda1   234G   91G  131G  41%
$ _</div>
    <div style="position:absolute;left:0;right:0;bottom:0;height:44px;background:rgba(15,18,30,.85);display:flex;align-items:center;gap:14px;padding:0 16px;color:#fff">
      <span style="width:26px;height:26px;border-radius:6px;background:#5fa8ff"></span>
      <span style="width:26px;height:26px;border-radius:6px;background:#ffb14e"></span>
      <span style="width:26px;height:26px;border-radius:6px;background:#7ad67a"></span>
      <span style="margin-left:auto">10:42</span></div></body>`;
