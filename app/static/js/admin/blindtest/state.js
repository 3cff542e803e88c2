// The organiser's blind-test console: what it knows (the game state, the
// scores, the teams, the buzzes after the winner), the live requests that
// keep it current, and the game panel (start, stop, resume, reset, the
// verdict on the pending buzz). The other panels register with
// O.admin.blindtest.panel(). Guest names are always set as text.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const bt = {
    socket: null,
    state: null,
    scores: { players: [], teams: [] },
    teams: [],
    late: { winner: null, buzzes: [] },
    winner: null,  // player record of the pending buzz, from blindtest_buzzer_activated
    panels: [],
  };

  // A panel: { start(socket), render() }; render runs after every change.
  bt.panel = (p) => bt.panels.push(p);
  bt.render = () => { for (const p of bt.panels) if (p.render) p.render(); };

  // A request that many changes may ask for at once is sent once.
  const waiting = new Set();
  bt.request = (event) => {
    if (waiting.has(event)) return;
    waiting.add(event);
    setTimeout(() => { waiting.delete(event); bt.socket.emit(event); }, 150);
  };

  let toastTimer = null;
  bt.toast = (text, kind) => {
    const t = document.getElementById('bt-toast');
    t.textContent = text;
    t.className = 'toast' + (kind ? ' toast-' + kind : '');
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
  };

  // Destructive actions ask once more on the same button.
  bt.confirmClick = (button, question, action) => {
    let armed = null;
    const original = Array.from(button.childNodes);
    button.addEventListener('click', () => {
      if (armed) {
        clearTimeout(armed);
        armed = null;
        button.replaceChildren(...original);
        button.classList.remove('btn-danger');
        action();
        return;
      }
      button.replaceChildren(document.createTextNode(question));
      button.classList.add('btn-danger');
      armed = setTimeout(() => { armed = null; button.replaceChildren(...original); button.classList.remove('btn-danger'); },
        4000);
    });
  };

  bt.teamName = (teamId) => {
    const t = bt.teams.find((x) => x.id === teamId) || bt.scores.teams.find((x) => x.id === teamId);
    return t ? t.name : '';
  };
  bt.playerBySession = (sid) => (bt.winner && bt.winner.session_id === sid ? bt.winner
    : bt.scores.players.find((p) => p.session_id === sid));

  // ---- the game panel

  const game = {
    start(socket) {
      const emit = (event, data) => () => socket.emit(event, data);
      document.getElementById('bt-start').addEventListener('click', emit('blindtest_start_game'));
      document.getElementById('bt-stop').addEventListener('click', emit('blindtest_stop_game'));
      document.getElementById('bt-resume').addEventListener('click', emit('blindtest_resume_game'));
      bt.confirmClick(document.getElementById('bt-reset'), 'Confirmer la remise à zéro ?', emit('blindtest_reset_scores'));
      const points = document.getElementById('bt-points');
      const verdict = (validated) => () => {
        const n = Math.max(0, Math.min(50, Math.trunc(Number(points.value) || 0)));
        socket.emit('blindtest_validate', { validated, points: validated ? n : 0 });
      };
      document.getElementById('bt-right').addEventListener('click', verdict(true));
      document.getElementById('bt-wrong').addEventListener('click', verdict(false));
    },
    render() {
      const st = bt.state || {};
      const badge = (on, yes, no, kind) => el('span', { class: 'bt-badge' + (on ? ' ' + (kind || 'on') : ''),
        text: on ? yes : no });
      const buzzers = st.game_active && !st.paused;
      document.getElementById('bt-badges').replaceChildren(
        badge(st.game_active, 'Partie en cours', 'Partie arrêtée'),
        st.game_active && st.paused ? badge(true, 'En pause', '', 'warn')
          : badge(buzzers, 'Buzzers ouverts', 'Buzzers fermés'),
        badge(st.enabled, 'Inscriptions ouvertes', 'Inscriptions fermées'),
        badge(st.display_scores, 'Scores affichés', 'Scores masqués'));
      document.getElementById('bt-start').disabled = !!st.game_active && !st.paused && !st.current_buzzer;
      document.getElementById('bt-stop').disabled = !st.game_active;
      document.getElementById('bt-resume').disabled = !st.game_active || !st.paused;

      const current = st.current_buzzer ? bt.playerBySession(st.current_buzzer) : null;
      document.getElementById('bt-buzz-current').hidden = !st.current_buzzer;
      document.getElementById('bt-buzz-none').hidden = !!st.current_buzzer;
      document.getElementById('bt-current-name').textContent = current ? current.name : '…';
      document.getElementById('bt-current-team').textContent = current ? bt.teamName(current.team_id) : '';

      const list = document.getElementById('bt-late');
      list.replaceChildren(...bt.late.buzzes.map((b) => el('li', {},
        el('span', { class: 'bt-name', text: b.player.name }),
        el('span', { class: 'muted', text: ' ' + bt.teamName(b.player.team_id) + ' ' }),
        el('span', { class: 'bt-delay', text: '+' + Number(b.delay_ms).toFixed(1) + ' ms' }))));
      document.getElementById('bt-late-none').hidden = bt.late.buzzes.length > 0;
    },
  };
  bt.panel(game);

  O.app.onReady(() => {
    const socket = O.admin.socket;
    if (!socket) return;
    bt.socket = socket;
    socket.on('connect', () => {
      for (const e of ['blindtest_get_state', 'blindtest_get_all_teams', 'blindtest_get_scores', 'blindtest_get_late_buzzes'])
        socket.emit(e);
    });
    socket.on('blindtest_state_changed', (st) => {
      bt.state = st;
      if (!st.current_buzzer) bt.winner = null;
      if (!st.paused || !st.game_active) bt.late = { winner: null, buzzes: [] };  // a new round
      bt.render();
    });
    socket.on('blindtest_buzzer_activated', (data) => {
      bt.winner = data && data.player;
      bt.late = { winner: bt.winner, buzzes: [] };
      bt.render();
    });
    socket.on('blindtest_late_buzzes', (record) => { bt.late = record; bt.render(); });
    socket.on('blindtest_scores_update', (scores) => {
      bt.scores = { players: scores.players || [], teams: scores.teams || [] };
      bt.render();
    });
    socket.on('blindtest_all_teams_response', (r) => { bt.teams = r.teams || []; bt.render(); });
    socket.on('blindtest_teams_changed', () => { bt.request('blindtest_get_all_teams'); bt.request('blindtest_get_scores'); });
    socket.on('admin_teams_changed', () => bt.request('blindtest_get_all_teams'));
    socket.on('blindtest_players_changed', () => bt.request('blindtest_get_scores'));
    socket.on('admin_error', (e) => bt.toast(e && e.message ? e.message : 'Erreur', 'error'));
    for (const p of bt.panels) if (p.start) p.start(socket);
    bt.render();
  });

  O.admin.blindtest = bt;
})(window.Ombrix);
