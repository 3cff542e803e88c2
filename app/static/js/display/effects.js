// How the big screen draws a post, in either layout: a photo (optionally
// slowly panned and zoomed, a portrait one over a blurred, darkened copy of
// itself), a video, or a text post set as a large card. Only transforms and
// opacity are animated, which the compositor runs without repainting.
// Guest text is set as text, sized to fit its box.
(function (O) {
  'use strict';
  const { el, thumbUrl } = O.app.utils;

  function flags(settings) {
    const s = settings || {};
    return {
      mosaic: s.display_layout === 'mosaic',
      panZoom: s.display_pan_zoom === 'true',
      blur: s.display_portrait_blur === 'true',
      textCards: s.display_text_cards === 'true',
    };
  }

  function isVideo(post) { return String(post.filetype || '').toLowerCase() === 'video'; }
  function isText(post) { return post.filetype === 'text' || !post.filename || post.filename === 'none'; }

  // Seconds a slide stays, as the clock counts them, for the pan and zoom.
  function slideSeconds(settings) {
    const n = parseInt((settings || {}).slideshow_interval, 10);
    return Math.max(4, (Number.isFinite(n) && n > 0 ? n : 10) + 1.5);
  }

  // The slow move: each photo drifts its own way, zooming in or out.
  const MOVES = [[1, 1.14, '-3%', '-2%'], [1.14, 1, '3%', '2%'], [1, 1.12, '3%', '-2.5%'], [1.12, 1, '-2.5%', '2%']];
  let nextMove = 0;
  function panZoom(node, seconds) {
    const [s0, s1, x, y] = MOVES[nextMove++ % MOVES.length];
    node.classList.add('pan-zoom');
    node.style.setProperty('--kb-s0', String(s0));
    node.style.setProperty('--kb-s1', String(s1));
    node.style.setProperty('--kb-x', x);
    node.style.setProperty('--kb-y', y);
    node.style.setProperty('--kb-duration', seconds + 's');
  }

  // Behind a portrait photo, once its size is known: a blurred, darkened
  // copy that fills the frame. It is drawn once, from the small thumbnail,
  // on a small canvas, and shown as a plain picture scaled up: it is then
  // painted once with the rest of the still page, where a blur filter over
  // a full-screen picture, or a canvas of its own, would be drawn again by
  // the compositor on every frame; and the frame stays opaque, so nothing
  // under it is drawn at all.
  const BACKDROP_WIDTH = 192;   // canvas pixels across the frame
  const BACKDROP_BLUR = 3;      // canvas pixels (about 30 on a 1920 screen)
  const BACKDROP_DARKEN = 0.45;
  const BACKDROP_OVERSCAN = 1.15;  // the blurred edges fall outside the frame

  // A thumbnail still being made answers 503: ask again, three times at most.
  function decodedPicture(src, tries = 0) {
    const picture = new Image();
    picture.decoding = 'async';
    picture.src = src;
    return picture.decode().then(() => picture, (e) => {
      if (tries >= 3) throw e;
      return new Promise((r) => setTimeout(r, 1000 * (tries + 1))).then(() => decodedPicture(src, tries + 1));
    });
  }

  function drawBackdrop(frame, picture, src) {
    const w = frame.clientWidth;
    const h = frame.clientHeight;
    if (!w || !h || !frame.isConnected || frame.querySelector('.photo-backdrop')) return;
    const canvas = document.createElement('canvas');
    canvas.width = BACKDROP_WIDTH;
    canvas.height = Math.max(1, Math.round(BACKDROP_WIDTH * h / w));
    const ctx = canvas.getContext('2d', { alpha: false });
    const scale = Math.max(canvas.width / picture.naturalWidth, canvas.height / picture.naturalHeight) * BACKDROP_OVERSCAN;
    const dw = picture.naturalWidth * scale;
    const dh = picture.naturalHeight * scale;
    ctx.filter = `blur(${BACKDROP_BLUR}px) brightness(${BACKDROP_DARKEN})`;
    ctx.drawImage(picture, (canvas.width - dw) / 2, (canvas.height - dh) / 2, dw, dh);
    const copy = el('img', { class: 'photo-backdrop', src: canvas.toDataURL('image/jpeg', 0.92), 'data-source': src,
      alt: '', 'aria-hidden': 'true', decoding: 'async' });
    copy.decode().catch(() => {}).then(() => {
      if (!frame.isConnected || frame.querySelector('.photo-backdrop')) return;
      frame.prepend(copy);
      frame.classList.add('has-backdrop');
    });
  }

  function portraitBackdrop(frame, img, post) {
    const place = () => {
      if (!img.naturalWidth || img.naturalHeight <= img.naturalWidth || frame.querySelector('.photo-backdrop')) return;
      const src = thumbUrl(post.filename, 240);
      decodedPicture(src).then((picture) => drawBackdrop(frame, picture, src), () => {});
    };
    if (img.complete) place(); else img.addEventListener('load', place, { once: true });
  }

  // Text that fits its box: the largest font size, between a legible
  // minimum and the size the stylesheet gives it (the design's maximum),
  // at which the whole text shows in its box. Measured, by a binary search
  // of a few layouts. A `.fit-text` element is sized within its closest
  // `.fit-box` (itself, or a box of bounded size that holds it); small
  // mosaic tiles are left to shorten their text instead.
  const FIT_STEPS = 8;          // enough for a whole pixel between the bounds
  const LEGIBLE_SHARE = 0.02;   // of the screen's height: about 22 pixels at 1080

  function overflows(node) {
    return node.scrollHeight > node.clientHeight + 1 || node.scrollWidth > node.clientWidth + 1;
  }

  function fitText(node) {
    const box = node.closest('.fit-box');
    if (!box || !node.isConnected || box.closest('.mosaic-small')) return;
    node.style.fontSize = '';
    const max = parseFloat(getComputedStyle(node).fontSize);
    if (!(max > 0) || !box.clientHeight) return;
    const fits = () => !overflows(box) && !overflows(node);
    if (fits()) return;
    let lo = Math.min(max, Math.max(12, window.innerHeight * LEGIBLE_SHARE));
    let hi = max;
    for (let k = 0; k < FIT_STEPS && hi - lo > 0.5; k++) {
      const mid = (lo + hi) / 2;
      node.style.fontSize = mid + 'px';
      if (fits()) lo = mid; else hi = mid;
    }
    node.style.fontSize = Math.floor(lo * 10) / 10 + 'px';
  }

  function fitAll(root) {
    for (const node of (root || document).querySelectorAll('.fit-text')) fitText(node);
  }
  let refit = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(refit);
    refit = requestAnimationFrame(() => fitAll(document));
  });

  function lengthClass(text) {
    const n = (text || '').length;
    return n <= 60 ? 'len-s' : n <= 160 ? 'len-m' : 'len-l';
  }

  // A text post as a large card (always so in the mosaic).
  function textCard(post) {
    return el('div', { class: 'text-card fit-box ' + lengthClass(post.message) },
      el('i', { class: 'fa-solid fa-quote-left text-card-mark', 'aria-hidden': 'true' }),
      el('div', { class: 'message fit-text', text: post.message || '' }),
      el('div', { class: 'pseudo', text: post.pseudo || '' }));
  }

  O.display.effects = { flags, isVideo, isText, slideSeconds, panZoom, portraitBackdrop, textCard, fitAll };
})(window.Ombrix);
