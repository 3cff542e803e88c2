// The mosaic layout of the big screen: a grid of the latest approved photos
// and texts, with the slideshow's current slide always in the large tile.
// It draws the same display_tick and display_playlist as the single layout:
// the large tile follows the tick, the small tiles the playlist (newest
// first, the current slide left out). A post that arrives takes the place of
// the oldest one shown, with a short animation; tiles that keep their post
// are not touched. Small tiles load thumbnails, the large one a 960-pixel
// copy (or the video itself). Guest text is set as text.
(function (O) {
  'use strict';
  const { el, thumbUrl, uploadUrl } = O.app.utils;
  const SMALL = 8;  // 4 x 3 cells, the large tile taking four
  const CASCADE_MS = 250;  // between the entrances of tiles filled together

  let layer = null;
  let big = null;
  const slots = [];  // { node, post }
  const view = { playlist: [], settings: {}, currentId: null, bigKey: null };

  const fx = () => O.display.effects.flags(view.settings);
  const isPhoto = (p) => String(p.filetype || '').toLowerCase() === 'image' && p.filename && p.filename !== 'none';
  const isText = (p) => O.display.effects.isText(p);
  const key = (p) => p.id + ':' + p.filename + ':' + (p.message || '') + ':' + p.pseudo;

  function build() {
    if (layer) return true;
    layer = document.getElementById('mosaic-layer');
    if (!layer) return false;
    big = el('div', { class: 'mosaic-tile mosaic-big' });
    layer.append(big);
    for (let i = 0; i < SMALL; i++) {
      const node = el('div', { class: 'mosaic-tile mosaic-small' });
      layer.append(node);
      slots.push({ node, post: null });
    }
    return true;
  }

  function caption(post, large) {
    if (!post.pseudo && !(large && post.message)) return null;
    return el('div', { class: 'tile-caption' + (large ? ' fit-box fit-text' : '') },
      el('span', { class: 'pseudo', text: post.pseudo || '' }),
      large && post.message ? el('span', { class: 'message', text: post.message }) : null);
  }

  // What a tile shows of a post, and the element whose loading it waits for.
  function face(post, large) {
    const node = el('div', { class: 'tile-face entering', 'data-post-id': String(post.id) });
    const effects = O.display.effects;
    let media = null;
    if (isText(post)) {
      node.append(effects.textCard(post));
    } else if (effects.isVideo(post)) {
      media = O.display.slideshow.makeVideo(uploadUrl(post.filename));
      media.classList.add('tile-media');
      node.append(media, caption(post, large));
    } else {
      media = el('img', { class: 'tile-media', src: thumbUrl(post.filename, large ? 960 : 480), alt: '', decoding: 'async' });
      node.append(media);
      if (large) {
        node.classList.add('tile-fit');
        if (fx().panZoom) effects.panZoom(media, effects.slideSeconds(view.settings));
        if (fx().blur) effects.portraitBackdrop(node, media, post);
      }
      node.append(caption(post, large));
    }
    return { node, media };
  }

  // The new face fades and grows in over the old one once its picture is
  // ready (after `delay` ms: tiles filled together come in one after another).
  // A face that a newer one replaced meanwhile, or that its tile's clearing
  // sent away, never comes in: it would send the newer face off with the
  // old ones (a forced post's playlist and tick change a tile twice at once).
  function swap(tile, post, large, elapsed, delay = 0) {
    const { node, media } = face(post, large);
    tile.append(node);
    if (large) O.display.effects.fitAll(node);
    let ready = Promise.resolve();
    if (media && media.tagName === 'IMG' && media.decode) ready = media.decode().catch(() => {});
    else if (media && media.tagName === 'VIDEO') {
      media.load();
      O.display.slideshow.playVideo(media, elapsed || 0);
    }
    ready.then(() => new Promise((r) => setTimeout(r, delay))).then(() => requestAnimationFrame(() => {
      if (!node.isConnected || node !== tile.lastElementChild || node.classList.contains('leaving')) return;
      node.classList.remove('entering');
      node.classList.add('in');
      for (const old of tile.querySelectorAll('.tile-face')) {
        if (old === node) continue;
        old.classList.remove('in');
        old.classList.add('leaving');
        const v = old.querySelector('video');
        if (v) v.pause();
        setTimeout(() => old.remove(), 900);
      }
    }));
  }

  function clearTile(tile) {
    for (const old of tile.querySelectorAll('.tile-face')) {
      old.classList.add('leaving');
      setTimeout(() => old.remove(), 900);
    }
  }

  // The small tiles: the newest photos and texts but the current slide. A
  // tile keeps its post while that post stays among them; the posts that
  // come in take the tiles of those that went, the oldest first.
  function refreshTiles() {
    const wanted = view.playlist.filter((p) => (isPhoto(p) || isText(p)) && p.id !== view.currentId)
      .sort((a, b) => b.id - a.id).slice(0, SMALL);
    const byId = new Map(wanted.map((p) => [p.id, p]));
    const free = [];
    const shown = new Set();
    slots.forEach((s, i) => {
      const now = s.post && byId.get(s.post.id);
      if (!now) { free.push(i); return; }
      shown.add(now.id);
      if (key(now) !== key(s.post)) swap(s.node, now, false);  // edited
      s.post = now;
    });
    const age = (i) => (slots[i].post ? slots[i].post.id : -Infinity);
    free.sort((a, b) => age(a) - age(b));  // empty tiles, then the oldest
    const incoming = wanted.filter((p) => !shown.has(p.id));
    // Several tiles filled at once (the first fill, a batch approved) come in
    // in turn: a few entrances drawn at a time rather than all the grid's.
    incoming.forEach((p, k) => {
      const s = slots[free[k]];
      s.post = p;
      swap(s.node, p, false, 0, k * CASCADE_MS);
    });
    for (const i of free.slice(incoming.length)) {
      if (slots[i].post) clearTile(slots[i].node);
      slots[i].post = null;
    }
  }

  function setPlaylist(playlist, settings) {
    view.playlist = playlist || [];
    view.settings = settings || {};
    if (!fx().mosaic || !build()) return;
    refreshTiles();
  }

  function show(item, elapsed) {
    if (!build()) return;
    layer.hidden = false;
    const k = key(item) + ':' + [fx().panZoom, fx().blur].join('');
    if (k !== view.bigKey) {
      view.bigKey = k;
      swap(big, item, true, elapsed);
    }
    if (view.currentId !== item.id) {
      view.currentId = item.id;
      refreshTiles();
    }
  }

  function hide() {
    if (!layer || layer.hidden) return;
    layer.hidden = true;
    view.bigKey = null;
    view.currentId = null;
    clearTile(big);
    for (const s of slots) { clearTile(s.node); s.post = null; }
  }

  // The tile showing a post (the large one for the current slide), if any.
  function tileOf(postId) {
    if (!layer || layer.hidden) return null;
    if (view.currentId === postId) return big;
    const s = slots.find((x) => x.post && x.post.id === postId);
    return s ? s.node : null;
  }

  O.display.mosaic = { setPlaylist, show, hide, tileOf };
})(window.Ombrix);
