// Page start: the connection to the live hub (one per page) and the hook for
// each page's own start.
(function (O) {
  'use strict';
  const starters = [];
  let socket = null;

  // The page's Socket.IO connection; it registers the device at each
  // (re)connection so that a page whose cookie was missing is known too.
  function hub() {
    if (socket || typeof io !== 'function') return socket;
    socket = io({ transports: ['websocket', 'polling'], withCredentials: true });
    socket.on('connect', () => socket.emit('register_device', { device_id: O.app.utils.deviceId() }));
    socket.on('you_are_banned', () => {
      document.body.textContent = '';
      document.body.append(O.app.utils.el('h1', { text: 'ACCÈS INTERDIT' }));
      socket.disconnect();
    });
    return socket;
  }

  function onReady(fn) { starters.push(fn); }

  document.addEventListener('DOMContentLoaded', () => {
    O.app.utils.deviceId();
    for (const fn of starters) {
      try { fn(); } catch (e) { console.error(e); }
    }
  });

  O.app.hub = hub;
  O.app.onReady = onReady;
})(window.Ombrix);
