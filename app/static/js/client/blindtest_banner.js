// The guest page's way into the blind test: a banner while registration is
// open (to the registration page) or while a game runs for a phone that has
// registered (to its buzzer).
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  function render(banner, state) {
    const mine = !!O.blindtest.player.get();
    let link = null;
    if (state.game_active && mine) link = ['/blindtest/buzzer', 'Blind test en cours', 'Ouvrir mon buzzer'];
    else if (state.enabled) link = ['/blindtest/inscription', 'Blind test : inscriptions ouvertes', mine ? 'Mon inscription' : 'Je m\'inscris'];
    banner.hidden = !link;
    if (!link) return;
    banner.replaceChildren(
      el('h2', {}, el('i', { class: 'fa-solid fa-music', 'aria-hidden': 'true' }), document.createTextNode(' ' + link[1])),
      el('a', { class: 'btn btn-secondary btn-wide', href: link[0], text: link[2] }));
  }

  O.client.blindtestBanner = {
    start(socket) {
      const banner = document.getElementById('bt-banner');
      if (!banner || !socket) return;
      socket.on('connect', () => socket.emit('blindtest_get_state'));
      socket.on('blindtest_state_changed', (st) => render(banner, st));
    },
  };
})(window.Ombrix);
