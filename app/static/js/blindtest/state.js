// The phone's side of the blind test: the player's credential kept on the
// phone (the session id issued at registration, with the name and team it
// was given for), and what a game state record means for a player.
(function (O) {
  'use strict';
  const KEY = 'ombrix.blindtest.player';
  let memory = null;  // when the phone keeps nothing (private browsing)

  function read() {
    try {
      const p = JSON.parse(localStorage.getItem(KEY) || 'null');
      return p && typeof p.session_id === 'string' && p.session_id ? p : null;
    } catch (e) {
      return null;
    }
  }

  function save(player) {
    try { localStorage.setItem(KEY, JSON.stringify(player)); } catch (e) { /* private mode: this page only */ }
    memory = player;
  }

  function forget() {
    try { localStorage.removeItem(KEY); } catch (e) { /* nothing kept */ }
    memory = null;
  }

  function player() { return read() || memory; }

  // Someone holds the buzz. The server names the holder only to the
  // holder's own phone (and the organiser); everyone else gets "" for
  // "someone", null for nobody.
  function held(state) {
    return !!state && state.current_buzzer !== null && state.current_buzzer !== undefined;
  }

  // What the buzzer shows for a state record, seen by the player whose
  // session id is `mine` (`won`: this phone's buzz was just accepted): idle
  // (no game), open, mine (this phone holds the buzz), taken (someone else
  // does), judged (verdict given, waiting).
  function phase(state, mine, won) {
    if (!state || !state.game_active) return 'idle';
    if (!state.paused) return 'open';
    if (!held(state)) return 'judged';
    return won || (mine && state.current_buzzer === mine) ? 'mine' : 'taken';
  }

  // Waits for one reply event of the live connection; null after the time-out.
  function reply(socket, event, timeoutMs) {
    return new Promise((resolve) => {
      const done = (value) => { clearTimeout(timer); socket.off(event, on); resolve(value); };
      const on = (value) => done(value === undefined ? {} : value);
      const timer = setTimeout(() => done(null), timeoutMs || 6000);
      socket.on(event, on);
    });
  }

  O.blindtest.player = { get: player, save, forget };
  O.blindtest.phase = phase;
  O.blindtest.held = held;
  O.blindtest.reply = reply;
})(window.Ombrix);
