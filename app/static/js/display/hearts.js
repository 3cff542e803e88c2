// The guests' hearts over the big screen: each display_reaction brings the
// hearts given to each post since the last one; they float up over the
// post's slide (or its tile in the mosaic) when it is on screen. At most
// PER_POST hearts per post and event, and ALIVE at once, whatever the crowd.
// A heart is one glyph of one size without shadow, moved and scaled by the
// compositor only: the screen keeps its frame rate under a shower of them.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const PER_POST = 6;
  const ALIVE = 24;
  let layer = null;

  function targetOf(postId) {
    const mosaic = O.display.mosaic && O.display.mosaic.tileOf(postId);
    if (mosaic) return mosaic;
    const st = O.display.slideshow.state;
    if (st.currentId !== postId) return null;
    return document.querySelector('#slide-layer .slide.visible') || null;
  }

  function spawn(target) {
    if (!target.isConnected || layer.childElementCount >= ALIVE) return;
    const r = target.getBoundingClientRect();
    const heart = el('i', { class: 'fa-solid fa-heart heart', 'aria-hidden': 'true' });
    heart.style.left = (r.left + r.width * (0.15 + 0.7 * Math.random())) + 'px';
    heart.style.top = (r.top + r.height * 0.82) + 'px';
    heart.style.setProperty('--dx', ((Math.random() - 0.5) * 10).toFixed(1) + 'vw');
    heart.style.setProperty('--rise', (-(0.35 + 0.3 * Math.random()) * r.height).toFixed(0) + 'px');
    // one glyph size for all (each heart is drawn once), scaled as it moves
    heart.style.setProperty('--size', (0.7 + Math.random() * 0.5).toFixed(2));
    heart.addEventListener('animationend', () => heart.remove(), { once: true });
    layer.append(heart);
  }

  function onReaction(record) {
    if (!record || !Array.isArray(record.reactions)) return;
    for (const r of record.reactions) {
      const target = targetOf(Number(r.post_id));
      if (!target) continue;
      const n = Math.min(PER_POST, Math.max(0, Number(r.count) || 0));
      for (let i = 0; i < n; i++) setTimeout(() => spawn(target), i * 140);
    }
  }

  function start(socket) {
    layer = document.getElementById('hearts-layer');
    if (!layer) return;
    socket.on('display_reaction', onReaction);
  }

  O.display.hearts = { start };
})(window.Ombrix);
