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
    winner: null,  // the player record of the pending buzz, when known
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

  function render() {
    const st = view.state;
    layer.textContent = '';
    if (st && st.current_buzzer) {
      const known = view.winner && view.winner.session_id === st.current_buzzer ? view.winner
        : view.scores.players.find((p) => p.session_id === st.current_buzzer);
      layer.append(buzzPanel(known || null));
      layer.hidden = false;
    } else if (st && st.display_scores) {
      layer.append(board());
      layer.hidden = false;
    } else {
      layer.hidden = true;
    }
    layer.classList.toggle('bt-buzzing', !!(st && st.current_buzzer));
  }

  function start(socket) {
    layer = document.getElementById('blindtest-layer');
    if (!layer) return;
    socket.on('connect', () => {
      socket.emit('blindtest_get_state');
      socket.emit('blindtest_get_scores');
    });
    socket.on('blindtest_state_changed', (st) => {
      view.state = st;
      if (!st.current_buzzer) view.winner = null;
      else if (!(view.winner && view.winner.session_id === st.current_buzzer) &&
               !view.scores.players.some((p) => p.session_id === st.current_buzzer)) socket.emit('blindtest_get_scores');
      render();
    });
    socket.on('blindtest_buzzer_activated', (data) => {
      view.winner = data && data.player ? data.player : null;
      render();
    });
    socket.on('blindtest_scores_update', (scores) => {
      view.scores = { players: scores.players || [], teams: scores.teams || [] };
      render();
    });
  }

  O.display.blindtest = { start };
})(window.Ombrix);
