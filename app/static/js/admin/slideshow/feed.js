// The live feed of the console: pending, playlist (approved posts and the
// one forced on screen, in the display's order) and rejected posts. It is
// fetched again whenever the server announces a change (playlist_changed,
// admin_refresh_data) and merged into the page by post id: cards are moved,
// updated or removed, never rebuilt, so pictures are not loaded again.
// The playlist is sorted by dragging; each button sends one organiser event.
(function (O) {
  'use strict';
  const { api, emit, coalesce } = O.admin.helpers;
  const cards = O.admin.cards;

  const GROUP_OF = { pending: 'pending', approved: 'approved', active: 'approved', rejected: 'rejected' };
  const nodes = new Map();  // post id -> card
  let lists = {};
  let sortable = null;
  let held = null;          // posts that came during a drag, merged at its end
  let onScreenId = null;
  const hearts = new Map();  // post id -> the guests' hearts counted

  function merge(posts) {
    if (sortable && sortable.dragging()) { held = posts; return; }
    const groups = { pending: [], approved: [], rejected: [] };
    for (const p of posts) {
      const g = GROUP_OF[p.status];
      if (g) groups[g].push(p);
    }
    // The display plays by display_order, then id.
    groups.approved.sort((a, b) => (a.display_order - b.display_order) || (a.id - b.id));
    const seen = new Set();
    for (const [name, items] of Object.entries(groups)) {
      const container = lists[name];
      let cursor = container.firstElementChild;
      for (const post of items) {
        seen.add(post.id);
        let node = nodes.get(post.id);
        if (node) cards.update(node, post);
        else {
          node = cards.build(post);
          nodes.set(post.id, node);
          cards.setOnScreen(node, post.id === onScreenId);
          cards.setReactions(node, hearts.get(post.id));
        }
        if (node === cursor) cursor = cursor.nextElementSibling;
        else container.insertBefore(node, cursor);
      }
      document.getElementById(name + '-count').textContent = String(items.length);
      if (name === 'pending') document.getElementById('approve-all').disabled = items.length === 0;
    }
    for (const [id, node] of nodes) {
      if (!seen.has(id)) { node.remove(); nodes.delete(id); }
    }
  }

  const refresh = coalesce(async () => {
    const body = await api('/api/v1/admin/posts');
    merge(Array.isArray(body && body.posts) ? body.posts : []);
  }, 250);

  function showHearts(list) {
    for (const r of list || []) {
      const id = Number(r.post_id);
      hearts.set(id, Number(r.total) || 0);
      const node = nodes.get(id);
      if (node) cards.setReactions(node, r.total);
    }
  }

  const loadHearts = coalesce(async () => {
    const body = await api('/api/v1/admin/reactions');
    showHearts(body && body.reactions);
  }, 1000);

  // The card of the post the display shows now.
  function markOnScreen(id) {
    if (id === onScreenId) return;
    const before = nodes.get(onScreenId);
    if (before) cards.setOnScreen(before, false);
    onScreenId = id;
    const now = nodes.get(id);
    if (now) cards.setOnScreen(now, true);
  }

  function act(node, action) {
    const id = Number(node.dataset.id);
    if (action === 'edit') { cards.openEdit(node); return; }
    if (action === 'edit-cancel') { cards.closeEdit(node); return; }
    cards.setBusy(node, true);
    if (action === 'release') emit('admin_settings', { slideshow_enabled: true });
    else emit('admin_action', { action, id });
  }

  function wire(container) {
    container.addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-action]');
      const node = button && button.closest('.feed-card');
      if (node && container.contains(node) && !button.disabled) act(node, button.dataset.action);
    });
    container.addEventListener('submit', (ev) => {
      const form = ev.target.closest('.feed-edit');
      if (!form) return;
      ev.preventDefault();
      const message = form.elements.message.value.trim();
      if (!message) { form.elements.message.focus(); return; }
      const node = form.closest('.feed-card');
      emit('admin_edit', { id: Number(node.dataset.id), pseudo: form.elements.pseudo.value.trim(), message });
      cards.closeEdit(node);
      cards.setBusy(node, true);
    });
  }

  function confirmClear(button, type, question) {
    button.addEventListener('click', () => {
      if (!window.confirm(question)) return;
      emit('admin_clear', { type });
    });
  }

  // Approves the pending posts the list shows now, once the organiser
  // confirmed; a post that arrives meanwhile waits for its own review.
  function approveAll(button) {
    button.addEventListener('click', () => {
      const ids = Array.from(lists.pending.querySelectorAll('.feed-card'), (node) => Number(node.dataset.id));
      if (!ids.length) return;
      const question = ids.length === 1 ? 'Approuver la publication en attente ?'
        : 'Approuver les ' + ids.length + ' publications en attente ?';
      if (!window.confirm(question)) return;
      emit('admin_approve_all', { ids });
    });
  }

  function start() {
    lists = {
      pending: document.getElementById('pending-list'),
      approved: document.getElementById('approved-list'),
      rejected: document.getElementById('rejected-list'),
    };
    if (!lists.pending) return;
    Object.values(lists).forEach(wire);
    sortable = O.admin.helpers.makeSortable(lists.approved, {
      handle: '.drag-handle',
      item: '.feed-card',
      onDrop: (ids) => emit('admin_reorder', { order: ids.map(Number) }),
      onEnd: () => { if (held) { const posts = held; held = null; merge(posts); } },
    });
    approveAll(document.getElementById('approve-all'));
    confirmClear(document.getElementById('clear-rejected'), 'rejected',
      'Supprimer définitivement toutes les publications refusées et leurs fichiers ?');
    confirmClear(document.getElementById('clear-played'), 'active',
      'Supprimer définitivement toutes les publications de la diffusion (celle à l\u2019écran comprise) et ' +
      'leurs fichiers ? Les publications en attente et refusées restent.');
    const socket = O.admin.socket;
    if (socket) {
      socket.on('playlist_changed', refresh);
      socket.on('admin_refresh_data', refresh);
      socket.on('display_reaction', (record) => showHearts(record && record.reactions));
      socket.on('connect', loadHearts);
    }
    refresh();
    loadHearts();
  }

  O.admin.feed = { start, refresh, merge, markOnScreen, card: (id) => nodes.get(id) };
  O.app.onReady(start);
})(window.Ombrix);
