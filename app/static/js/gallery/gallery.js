// The guests' live gallery: the posts the big screen may show (approved, or
// forced on screen), newest first, a page at a time. Each playlist_changed
// reads again what is shown (coalesced, at most every half second); tiles
// that keep their post are kept, so no picture loads twice. Pictures are
// 480-pixel thumbnails loaded when they come near the screen; a tap opens
// the post full size. Guest text is set as text.
(function (O) {
  'use strict';
  const { el, fetchJson, thumbUrl, uploadUrl } = O.app.utils;
  const PAGE = 48;
  const MAX_SHOWN = 600;  // what one reading may ask for again

  const tiles = new Map();  // post id -> tile
  let posts = [];
  let more = false;
  let socket = null;
  let reactions = true;

  const isText = (p) => p.filetype === 'text' || !p.filename || p.filename === 'none';
  const isVideo = (p) => String(p.filetype || '').toLowerCase() === 'video';
  const key = (p) => [p.id, p.filename, p.pseudo, p.message].join('|');

  function tile(post) {
    const node = el('article', { class: 'gallery-tile' + (isText(post) ? ' is-text' : ''), 'data-id': String(post.id), tabindex: '0' });
    if (isText(post)) {
      node.append(el('p', { class: 'gallery-message', text: post.message || '' }));
    } else {
      node.append(el('img', { class: 'gallery-thumb', src: thumbUrl(post.filename, 480), alt: '', loading: 'lazy', decoding: 'async' }));
      if (isVideo(post)) node.append(el('i', { class: 'fa-solid fa-play gallery-play', 'aria-hidden': 'true' }));
      if (post.message) node.append(el('p', { class: 'gallery-caption', text: post.message }));
    }
    const foot = el('div', { class: 'gallery-foot' }, el('span', { class: 'pseudo', text: post.pseudo || 'Anonyme' }));
    if (reactions) foot.append(O.app.reactions.button(socket, () => post.id));
    node.append(foot);
    node.addEventListener('click', () => open(post));
    node.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') open(post); });
    node.key = key(post);
    return node;
  }

  function render() {
    const grid = document.getElementById('gallery');
    const wanted = [];
    for (const p of posts) {
      let t = tiles.get(p.id);
      if (!t || t.key !== key(p)) { t = tile(p); tiles.set(p.id, t); }
      wanted.push(t);
    }
    const ids = new Set(posts.map((p) => p.id));
    for (const [id, t] of tiles) if (!ids.has(id)) { t.remove(); tiles.delete(id); }
    // Moves only the tiles out of place.
    wanted.forEach((t, i) => { if (grid.children[i] !== t) grid.insertBefore(t, grid.children[i] || null); });
    document.getElementById('gallery-empty').hidden = posts.length > 0;
    document.getElementById('gallery-more').hidden = !more;
  }

  async function page(before, limit) {
    const q = '?limit=' + limit + (before ? '&before=' + before : '');
    return fetchJson('/api/v1/gallery' + q);
  }

  // Reads again as many posts as are shown (a page at least).
  async function reload() {
    const want = Math.min(MAX_SHOWN, Math.max(PAGE, posts.length));
    const fresh = [];
    let before = 0;
    let hasMore = true;
    while (fresh.length < want && hasMore) {
      const body = await page(before, Math.min(100, want - fresh.length));
      fresh.push(...body.posts);
      hasMore = body.more && body.posts.length > 0;
      if (body.posts.length) before = body.posts[body.posts.length - 1].id;
    }
    posts = fresh;
    more = hasMore;
    render();
  }

  async function loadMore() {
    if (!posts.length) return reload();
    const body = await page(posts[posts.length - 1].id, PAGE);
    const known = new Set(posts.map((p) => p.id));
    posts.push(...body.posts.filter((p) => !known.has(p.id)));
    more = body.more;
    render();
  }

  let timer = null;
  let running = false;
  function scheduleReload() {
    if (timer) return;
    timer = setTimeout(async () => {
      timer = null;
      if (running) { scheduleReload(); return; }
      running = true;
      try { await reload(); } catch (e) { console.error(e); } finally { running = false; }
    }, 500);
  }

  function open(post) {
    const body = document.getElementById('viewer-body');
    body.textContent = '';
    if (isText(post)) body.append(el('p', { class: 'viewer-message', text: post.message || '' }));
    else if (isVideo(post)) body.append(el('video', { src: uploadUrl(post.filename), controls: true, autoplay: true, playsinline: true }));
    else body.append(el('img', { src: uploadUrl(post.filename), alt: '' }));
    if (!isText(post) && post.message) body.append(el('p', { class: 'viewer-caption', text: post.message }));
    body.append(el('p', { class: 'viewer-pseudo', text: post.pseudo || 'Anonyme' }));
    document.getElementById('viewer').hidden = false;
  }

  function close() {
    const viewer = document.getElementById('viewer');
    viewer.hidden = true;
    for (const v of viewer.querySelectorAll('video')) v.pause();
    document.getElementById('viewer-body').textContent = '';
  }

  O.app.onReady(() => {
    const grid = document.getElementById('gallery');
    if (!grid) return;
    reactions = O.app.reactions.enabled(grid.dataset.reactions);
    socket = O.app.hub();
    if (socket) socket.on('playlist_changed', scheduleReload);
    document.getElementById('gallery-more').addEventListener('click', () => loadMore().catch(console.error));
    document.getElementById('viewer-close').addEventListener('click', close);
    document.getElementById('viewer').addEventListener('click', (ev) => { if (ev.target.id === 'viewer') close(); });
    document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') close(); });
    reload().catch(console.error);
  });
})(window.Ombrix);
