// A guest's heart on a post: the tap shows at once on the button, and goes to
// the server (post_reaction) at most three times a second, the rate the
// server counts; taps beyond are only shown. A heart the server counted
// comes back (reaction_counted) and the button shows the post's total.
// Reactions are on unless the organiser switched them off (reactions_enabled
// other than "true").
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const PER_SECOND = 3;
  const sent = [];
  const buttons = new Set();  // {node, postId, count} of the heart buttons on the page
  const listening = new WeakSet();  // sockets already told where counted hearts go

  function showCounted(record) {
    if (!record) return;
    for (const b of buttons) {
      if (!b.node.isConnected) { buttons.delete(b); continue; }
      if (Number(b.postId()) !== Number(record.post_id)) continue;
      b.count.textContent = String(record.total);
      b.node.classList.add('counted');
    }
  }

  function enabled(value) { return value === undefined || value === null || value === 'true'; }

  function pop(button) {
    button.classList.remove('pop');
    void button.offsetWidth;  // restarts the animation
    button.classList.add('pop');
  }

  function send(socket, postId, button) {
    if (button) pop(button);
    const now = Date.now();
    while (sent.length && now - sent[0] >= 1000) sent.shift();
    if (!socket || !socket.connected || sent.length >= PER_SECOND) return false;
    sent.push(now);
    socket.emit('post_reaction', { post_id: Number(postId) });
    return true;
  }

  // A heart button; `postId()` names the post at the moment of the tap.
  function button(socket, postId, extraClass) {
    const b = el('button', { type: 'button', class: 'heart-button' + (extraClass ? ' ' + extraClass : ''),
      'aria-label': 'J\u2019aime', title: 'J\u2019aime' },
    el('i', { class: 'fa-solid fa-heart', 'aria-hidden': 'true' }));
    const count = el('span', { class: 'heart-count', 'aria-live': 'polite' });
    b.append(count);
    let shownFor = null;
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const id = postId();
      if (id !== shownFor) {  // another post now: its own count comes with its first heart
        shownFor = id;
        count.textContent = '';
        b.classList.remove('counted');
      }
      if (id) send(socket, id, b);
    });
    buttons.add({ node: b, postId, count });
    if (socket && !listening.has(socket)) {
      listening.add(socket);
      socket.on('reaction_counted', showCounted);
    }
    return b;
  }

  O.app.reactions = { enabled, send, button };
})(window.Ombrix);
