// On the guest page, while reactions are on: who is on the big screen now
// (from the display's own ticks) and a heart for that post.
(function (O) {
  'use strict';
  let currentId = null;

  function start(socket) {
    const card = document.getElementById('on-screen');
    if (!card || !socket || !O.app.reactions.enabled(card.dataset.reactions)) return;
    card.append(O.app.reactions.button(socket, () => currentId));
    socket.on('display_tick', (tick) => {
      const item = tick && tick.mode !== 'screensaver' ? tick.item : null;
      currentId = item ? item.id : null;
      card.hidden = !item;
      const name = item ? (item.pseudo || 'Anonyme') : '';
      const node = document.getElementById('on-screen-pseudo');
      if (node.textContent !== name) node.textContent = name;
    });
  }

  O.client.onScreen = { start };
})(window.Ombrix);
