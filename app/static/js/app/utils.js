// Small helpers shared by every page. Guest text always reaches the page as
// text (textContent), never as HTML.
(function (O) {
  'use strict';

  function getCookie(name) {
    const prefix = name + '=';
    for (const part of document.cookie.split(';')) {
      const p = part.trim();
      if (p.startsWith(prefix)) return decodeURIComponent(p.slice(prefix.length));
    }
    return null;
  }

  function setCookie(name, value, days) {
    const maxAge = Math.round((days || 3650) * 86400);
    document.cookie = name + '=' + encodeURIComponent(value) + '; Max-Age=' + maxAge + '; Path=/; SameSite=Lax';
  }

  function randomId() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    const b = new Uint8Array(16);
    (window.crypto || {}).getRandomValues ? crypto.getRandomValues(b) : b.forEach((_, i) => { b[i] = Math.random() * 256; });
    return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  }

  // The browser's device id: made once, kept in the device_id cookie, lower
  // case without blanks (the form the server bans).
  function deviceId() {
    let id = getCookie('device_id');
    if (!id) {
      id = randomId().toLowerCase();
      setCookie('device_id', id);
    }
    return id;
  }

  // el('div', {class: 'x', text: guestText}, child...)
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'text') node.textContent = String(v);
      else if (k === 'class') node.className = v;
      else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  async function fetchJson(url, options) {
    const res = await fetch(url, Object.assign({ credentials: 'same-origin' }, options || {}));
    let body = null;
    try { body = await res.json(); } catch (e) { body = null; }
    if (!res.ok) {
      const detail = body && typeof body.detail === 'string' ? body.detail : 'Erreur ' + res.status;
      const err = new Error(detail);
      err.status = res.status;
      err.body = body;
      throw err;
    }
    return body;
  }

  function uploadUrl(name) { return name ? '/uploads/' + encodeURIComponent(name) : ''; }
  function systemUrl(name) { return name ? '/system/' + encodeURIComponent(name) : ''; }
  // A JPEG copy of a guest medium (a video's still frame): 240, 480 or 960 wide,
  // or 2560 for the big screen's copy, bounded on its longest side.
  function thumbUrl(name, width) {
    return name ? '/api/v1/thumbnails/' + (width || 480) + '/' + encodeURIComponent(name) : '';
  }

  // A thumbnail the server is still making (or that waits its turn) answers
  // 503 with Retry-After: such a picture asks again, three times at most,
  // one second more each time.
  document.addEventListener('error', (ev) => {
    const img = ev.target;
    if (!(img instanceof HTMLImageElement)) return;
    const src = img.getAttribute('src') || '';
    if (!src.startsWith('/api/v1/thumbnails/')) return;
    const tries = Number(img.dataset.retries || 0);
    if (tries >= 3) return;
    img.dataset.retries = String(tries + 1);
    setTimeout(() => {
      if (img.getAttribute('src') !== src) return;
      img.removeAttribute('src');
      img.setAttribute('src', src);
    }, 1000 * (tries + 1));
  }, true);

  O.app.utils = { getCookie, setCookie, deviceId, el, fetchJson, uploadUrl, systemUrl, thumbUrl };
})(window.Ombrix);
