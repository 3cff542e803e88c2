// The console's frame: the connection state in the header (the hub
// reconnects by itself; base.js refreshes the panels when it is back) and
// the navigation, which follows the section in view.
(function (O) {
  'use strict';

  function showConnection(pill, state, text) {
    pill.dataset.state = state;
    pill.textContent = text;
  }

  function followSections(nav) {
    const links = new Map(Array.from(nav.querySelectorAll('a[data-section]'), (a) => [a.dataset.section, a]));
    if (!('IntersectionObserver' in window)) return;
    const visible = new Map();
    const observer = new IntersectionObserver((entries) => {
      for (const e of entries) visible.set(e.target.id, e.isIntersecting ? e.intersectionRatio : 0);
      let best = null;
      for (const [id] of links) if ((visible.get(id) || 0) > 0 && !best) best = id;
      for (const [id, a] of links) a.classList.toggle('active', id === best);
    }, { rootMargin: '-30% 0px -60% 0px', threshold: [0, 0.01] });
    for (const id of links.keys()) {
      const section = document.getElementById(id);
      if (section) observer.observe(section);
    }
  }

  function start() {
    const pill = document.getElementById('hub-status');
    const nav = document.getElementById('console-nav');
    if (!pill || !nav) return;
    followSections(nav);
    const socket = O.admin.socket;
    if (!socket) { showConnection(pill, 'down', 'Hors ligne'); return; }
    const up = () => showConnection(pill, 'up', 'En direct');
    const down = () => showConnection(pill, 'down', 'Connexion perdue… reconnexion');
    if (socket.connected) up();
    socket.on('connect', up);
    socket.on('disconnect', down);
    socket.on('connect_error', down);
  }

  O.app.onReady(start);
})(window.Ombrix);
