// Blind-test pages start.
(function (O) {
  'use strict';
  O.app.onReady(() => {
    O.blindtest.socket = O.app.hub();
  });
})(window.Ombrix);
