// Big-screen page start: the live connection joins the display room, which
// makes the server send the current display state at once.
(function (O) {
  'use strict';
  O.app.onReady(() => {
    const socket = O.app.hub();
    O.display.socket = socket;
    if (!socket) return;
    O.display.slideshow.start(socket);
    O.display.blindtest.start(socket);
    O.display.hearts.start(socket);
    O.display.join.refresh({});
    socket.on('connect', () => socket.emit('join_room', { room: 'display' }));
  });
})(window.Ombrix);
