// The join QR code and label in a corner of the big screen, when enabled,
// as large as the organiser chose (display_qr_size: a share of the screen's
// height, readable across a room by default).
(function (O) {
  'use strict';
  const { fetchJson } = O.app.utils;
  const QR_SIZE = { min: 10, max: 40, usual: 20 };  // % of the screen's height
  let lastKey = null;

  function qrSize(value) {
    const n = Number.parseInt(value, 10);
    return Number.isFinite(n) ? Math.min(QR_SIZE.max, Math.max(QR_SIZE.min, n)) : QR_SIZE.usual;
  }

  async function refresh(settings) {
    const box = document.getElementById('join');
    if (!box) return;
    const s = settings || {};
    document.getElementById('stage').style.setProperty('--qr-size', qrSize(s.display_qr_size) + 'vh');
    const key = [s.display_qr_enabled, s.join_label, s.join_qr_mode, s.join_custom_url].join('|');
    if (key === lastKey) return;
    lastKey = key;
    try {
      const info = await fetchJson('/api/v1/display/info');
      if (!info.qr_enabled) {
        box.hidden = true;
        document.getElementById('stage').classList.remove('with-join');
        return;
      }
      document.getElementById('join-label').textContent = info.join_label;
      document.getElementById('join-url').textContent = info.qr_url.replace(/^https?:\/\//, '').replace(/\/$/, '');
      document.getElementById('join-qr').src = '/api/v1/display/qr.png?k=' + encodeURIComponent(key);
      box.hidden = false;
      document.getElementById('stage').classList.add('with-join');
    } catch (e) {
      lastKey = null;
    }
  }

  O.display.join = { refresh };
})(window.Ombrix);
