// Blind-test pages start: the live connection, then the page's own part.
(function (O) {
  'use strict';
  O.app.onReady(() => {
    const socket = O.app.hub();
    O.blindtest.socket = socket;
    if (!socket) return;
    const cls = document.body.classList;
    if (cls.contains('page-bt-inscription')) O.blindtest.inscription.start(socket);
    else if (cls.contains('page-bt-propose_team')) O.blindtest.proposeTeam.start(socket);
    else if (cls.contains('page-bt-buzzer')) O.blindtest.buzzer.start(socket);
  });
})(window.Ombrix);
