// The big screen's quiz layer: who buzzed (large enough to read across the
// room) while a buzz is pending, and the scores while the organiser shows
// them. Names are set as text.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const SHOWN = 10;  // teams and players on the board

  const view = {
    state: null,
    scores: { players: [], teams: [] },
    winner: null,  // the player record of the pending buzz, from blindtest_buzzer_activated
  };
  let layer;

  function teamName(teamId) {
    const t = view.scores.teams.find((x) => x.id === teamId);
    return t ? t.name : '';
  }

  function buzzPanel(player) {
    return el('div', { class: 'bt-buzz' },
      el('div', { class: 'bt-buzz-title', text: 'BUZZ !' }),
      el('div', { class: 'bt-buzz-name', text: player ? player.name : '…' }),
      player && player.team_id !== null ? el('div', { class: 'bt-buzz-team', text: teamName(player.team_id) }) : null);
  }

  function board() {
    const teams = view.scores.teams.slice(0, SHOWN);
    const players = view.scores.players.slice(0, SHOWN);
    const row = (rank, name, pts) => el('li', { class: 'bt-row' },
      el('span', { class: 'bt-rank', text: String(rank) }),
      el('span', { class: 'bt-name', text: name }),
      el('span', { class: 'bt-pts', text: String(pts) }));
    const column = (title, items) => el('section', { class: 'bt-column' },
      el('h2', { text: title }), el('ol', { class: 'bt-list' }, ...items));
    return el('div', { class: 'bt-board' },
      el('h1', { class: 'bt-board-title', text: 'Scores' }),
      el('div', { class: 'bt-columns' },
        teams.length ? column('Équipes', teams.map((t, i) => row(i + 1, t.name, t.total_points))) : null,
        column('Joueurs', players.map((p, i) => row(i + 1, p.name, p.points)))));
  }

  // Someone holds the buzz: the screen is told "" (who it is comes with
  // blindtest_buzzer_activated), null when nobody does.
  const held = (st) => !!st && st.current_buzzer !== null && st.current_buzzer !== undefined;

  function render() {
    const st = view.state;
    layer.textContent = '';
    if (held(st)) {
      layer.append(buzzPanel(view.winner));
      layer.hidden = false;
    } else if (st && st.display_scores) {
      layer.append(board());
      layer.hidden = false;
    } else {
      layer.hidden = true;
    }
    layer.classList.toggle('bt-buzzing', held(st));
  }

  function start(socket) {
    layer = document.getElementById('blindtest-layer');
    if (!layer) return;
    socket.on('connect', () => {
      socket.emit('blindtest_get_state');
      socket.emit('blindtest_get_scores');
    });
    // a winner seen before a drop may belong to a round since ended
    socket.on('disconnect', () => { view.winner = null; });
    socket.on('blindtest_state_changed', (st) => {
      view.state = st;
      if (!held(st)) view.winner = null;
      render();
    });
    socket.on('blindtest_buzzer_activated', (data) => {
      view.winner = data && data.player ? data.player : null;
      render();
    });
    // Teams and players made after this screen opened: their names come
    // with the scores (asked once for a burst of changes).
    let asking = null;
    const refresh = () => {
      if (asking) return;
      asking = setTimeout(() => { asking = null; socket.emit('blindtest_get_scores'); }, 300);
    };
    socket.on('blindtest_teams_changed', refresh);
    socket.on('blindtest_players_changed', refresh);
    socket.on('blindtest_scores_update', (scores) => {
      view.scores = { players: scores.players || [], teams: scores.teams || [] };
      render();
    });
  }

  O.display.blindtest = { start };
})(window.Ombrix);
