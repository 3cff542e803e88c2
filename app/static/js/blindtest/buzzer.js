// The player's buzzer: one big button for one thumb. The press shows at
// once (pointerdown, before the server answers), then the server's verdict
// replaces it. The phone vibrates where it can, the screen stays awake where
// the browser allows it, the page registers again when its session is
// unknown, and the live connection comes back by itself after a Wi-Fi drop
// (the session is checked again at every connection).
(function (O) {
  'use strict';
  const REPLY_TIMEOUT_MS = 4000;
  const TEXT = {
    idle: 'Le blind test n\'a pas encore commencé.',
    open: 'À vous de jouer !',
    mine: 'Vous avez buzzé ! Répondez à l\'organisateur.',
    taken: 'Un autre joueur a buzzé.',
    late: 'Trop tard ! Un autre joueur a buzzé.',
    judged: 'Réponse jugée, attendez la suite.',
    offline: 'Connexion perdue, reconnexion…',
  };
  const LABEL = { idle: '…', open: 'BUZZ', mine: 'BUZZ !', taken: 'PAUSE', late: 'TROP TARD', judged: 'PAUSE' };

  function vibrate(pattern) {
    try { if (navigator.vibrate) navigator.vibrate(pattern); } catch (e) { /* not on this phone */ }
  }

  // Keeps the screen on while the page is shown, where the browser allows it.
  function keepAwake() {
    let lock = null;
    async function take() {
      if (lock || document.visibilityState !== 'visible' || !('wakeLock' in navigator)) return;
      try {
        lock = await navigator.wakeLock.request('screen');
        lock.addEventListener('release', () => { lock = null; });
      } catch (e) { lock = null; /* refused: low battery, no user gesture yet, not allowed */ }
    }
    document.addEventListener('visibilitychange', take);
    document.addEventListener('pointerdown', take, { passive: true });
    take();
  }

  const buzzer = {
    start(socket) {
      const button = document.getElementById('bt-buzzer');
      const label = document.getElementById('bt-buzzer-label');
      const stateLine = document.getElementById('bt-state');
      const link = document.getElementById('bt-link');
      const register = document.getElementById('bt-register');
      const points = document.getElementById('bt-points');
      let player = O.blindtest.player.get();
      let state = null;
      let online = false;
      let pending = null;   // time-out of the buzz awaiting its verdict
      let lost = false;     // this phone's buzz came too late in this round
      let won = false;      // this phone's buzz was accepted and is still pending
      let message = null;   // the server's last refusal, shown until the state moves on
      const phaseOf = (st) => O.blindtest.phase(st, player && player.session_id, won);

      function askToRegister() {
        O.blindtest.player.forget();
        player = null;
        register.hidden = false;
        render();
        setTimeout(() => window.location.assign('/blindtest/inscription'), 2500);
      }

      function render() {
        const phase = phaseOf(state);
        const shown = phase === 'taken' && lost ? 'late' : phase;
        button.className = 'buzzer buzzer-' + shown + (pending ? ' pressed' : '');
        button.disabled = !player || !online || phase !== 'open' || !!pending;
        label.textContent = pending ? '…' : LABEL[shown];
        stateLine.textContent = !online ? TEXT.offline : (message || TEXT[shown]);
        link.hidden = online;
      }

      function press(ev) {
        if (ev) ev.preventDefault();
        if (button.disabled || pending || !player) return;
        // feedback in this very frame, before any answer
        pending = setTimeout(() => { pending = null; message = 'Pas de réponse, réessayez.'; render(); }, REPLY_TIMEOUT_MS);
        message = null;
        render();
        vibrate(30);
        socket.emit('blindtest_buzz', { session_id: player.session_id });
      }

      function settle() {
        if (pending) clearTimeout(pending);
        pending = null;
      }

      if (player) {
        document.getElementById('bt-player-name').textContent = player.name || '';
        document.getElementById('bt-team-name').textContent = player.team_name || '';
      } else {
        askToRegister();
      }

      button.addEventListener('pointerdown', press);
      // keyboards and assistive tools press through click (without a pointer)
      button.addEventListener('click', (ev) => { if (ev.detail === 0) press(ev); });
      button.addEventListener('contextmenu', (ev) => ev.preventDefault());

      socket.on('connect', () => {
        online = true;
        if (player) socket.emit('blindtest_check_session', { session_id: player.session_id });
        socket.emit('blindtest_get_state');
        // the scores are only of use once this phone knows its player's id
        if (player && typeof player.id === 'number') socket.emit('blindtest_get_scores');
        render();
      });
      socket.on('disconnect', () => { online = false; settle(); render(); });
      socket.on('blindtest_require_registration', () => { settle(); askToRegister(); });
      socket.on('blindtest_state_changed', (st) => {
        const before = phaseOf(state);
        if (!O.blindtest.held(st) || !st.paused || !st.game_active) won = false;  // the buzz is over
        state = st;
        const now = phaseOf(state);
        if (now !== before) message = null;
        if (now === 'open' || now === 'idle') lost = false;
        if (now === 'mine' && before !== 'mine') vibrate([80, 40, 80]);
        render();
      });
      socket.on('blindtest_buzz_response', (r) => {
        settle();
        if (r && r.status === 'ok') {
          won = true;
          message = r.message;
        } else if (r && state && state.game_active) {
          lost = true;  // paused or taken: someone was quicker
          message = null;
          vibrate(200);
        } else if (r) {
          message = r.message;
        }
        render();
      });
      // This phone's own player record comes with its winning buzz: the
      // scores name players by id only (session ids are not shown to phones).
      socket.on('blindtest_buzzer_activated', (data) => {
        const winner = data && data.player;
        if (!player || !winner || typeof winner.id !== 'number' || phaseOf(state) !== 'mine') return;
        if (player.id !== winner.id) {
          player = Object.assign({}, player, { id: winner.id });
          O.blindtest.player.save(player);
        }
      });
      socket.on('blindtest_scores_update', (scores) => {
        const me = player && typeof player.id === 'number' && (scores.players || []).find((p) => p.id === player.id);
        if (me) points.textContent = String(me.points);
      });

      keepAwake();
      render();
    },
  };

  O.blindtest.buzzer = buzzer;
})(window.Ombrix);
