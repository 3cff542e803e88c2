// Players: who registered in which team, and their removal (not during a game).
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const bt = O.admin.blindtest;
  let socket = null;

  bt.panel({
    start(s) {
      socket = s;
      socket.on('blindtest_delete_player_success', () => bt.toast('Joueur supprimé', 'ok'));
    },
    render() {
      const box = document.getElementById('bt-players');
      const players = bt.scores.players.slice().sort((a, b) => a.id - b.id);
      box.replaceChildren(...players.map((p) => {
        const del = el('button', { class: 'btn btn-small btn-ghost', type: 'button', text: 'Supprimer' });
        bt.confirmClick(del, 'Supprimer ?', () => socket.emit('blindtest_delete_player', { player_id: p.id }));
        return el('div', { class: 'bt-item', 'data-player-id': p.id },
          el('span', { class: 'bt-name', text: p.name }),
          el('span', { class: 'muted', text: bt.teamName(p.team_id) || 'sans équipe' }),
          el('div', { class: 'bt-row-actions' }, del));
      }));
      if (!players.length) box.append(el('p', { class: 'muted', text: 'Aucun joueur inscrit.' }));
    },
  });
})(window.Ombrix);
