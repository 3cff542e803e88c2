// Live scores: teams by total, players by points.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const bt = O.admin.blindtest;

  const table = (title, rows) => el('div', { class: 'bt-score-table' }, el('h3', { text: title }),
    el('ol', { class: 'bt-list' }, ...rows.map(([name, pts]) => el('li', { class: 'bt-row' },
      el('span', { class: 'bt-name', text: name }), el('span', { class: 'bt-pts', text: String(pts) })))));

  bt.panel({
    render() {
      const { teams, players } = bt.scores;
      document.getElementById('bt-scores').replaceChildren(
        table('Équipes', teams.map((t) => [t.name, t.total_points])),
        table('Joueurs', players.map((p) => [p.name, p.points])));
    },
  });
})(window.Ombrix);
