// The organiser's message as a strip along the bottom of the big screen,
// over whatever runs (display_banner, a setting: its text, signature and end
// on the server's clock). The strip goes at the first tick past its end; it
// keeps clear of the join QR code's column. Its text is set as text.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  let shown = null;  // { key, until }

  function parse(value) {
    if (!value) return null;
    try {
      const b = JSON.parse(value);
      if (!b || typeof b.message !== 'string' || !b.message || !Number.isFinite(b.until)) return null;
      return b;
    } catch (e) {
      return null;
    }
  }

  function node() {
    let strip = document.getElementById('banner');
    if (!strip) {
      strip = el('div', { id: 'banner', class: 'banner', role: 'status', hidden: true });
      document.getElementById('stage').append(strip);
    }
    return strip;
  }

  function hide() {
    shown = null;
    const strip = document.getElementById('banner');
    if (strip) strip.hidden = true;
  }

  // From the settings of a playlist record (or the page's first snapshot),
  // with the server's time it was built at.
  function refresh(settings, serverTs) {
    const b = parse((settings || {}).display_banner);
    if (!b || !(Number(serverTs) < b.until)) { hide(); return; }
    const key = b.message + '\u0000' + (b.pseudo || '') + '\u0000' + b.until;
    if (shown && shown.key === key) return;
    shown = { key, until: b.until };
    const strip = node();
    strip.textContent = '';
    strip.append(el('span', { class: 'banner-message', text: b.message }));
    if (b.pseudo) strip.append(el('span', { class: 'banner-pseudo', text: b.pseudo }));
    strip.hidden = false;
  }

  function onTick(tick) {
    if (shown && tick && Number(tick.server_ts) >= shown.until) hide();
  }

  O.display.banner = { refresh, onTick };
})(window.Ombrix);
