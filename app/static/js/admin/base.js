// The organiser's pages: their live connection (it carries the organiser's
// rights when the page was opened while logged in). When the connection
// drops and comes back, what was announced meanwhile is lost: every
// "something changed" listener of the page runs once, as if the server had
// announced each change, and the hooks given to onReconnect run too.
(function (O) {
  'use strict';
  // Notifications without payload whose listeners fetch what changed.
  const CHANGES = ['playlist_changed', 'settings_changed', 'admin_refresh_data', 'banned_words_changed',
    'slide_control', 'blindtest_teams_changed', 'blindtest_players_changed', 'admin_teams_changed'];
  const hooks = [];

  function onReconnect(fn) { hooks.push(fn); }

  O.admin.onReconnect = onReconnect;
  O.app.onReady(() => {
    const socket = O.app.hub();
    O.admin.socket = socket;
    if (!socket) return;
    let connectedBefore = false;
    socket.on('connect', () => {
      if (!connectedBefore) { connectedBefore = true; return; }
      for (const name of CHANGES) for (const fn of socket.listeners(name)) {
        try { fn(); } catch (e) { console.error(e); }
      }
      for (const fn of hooks) {
        try { fn(); } catch (e) { console.error(e); }
      }
    });
  });
})(window.Ombrix);
