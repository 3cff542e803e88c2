// Guest page start.
(function (O) {
  'use strict';
  O.app.onReady(() => {
    O.client.socket = O.app.hub();
  });
})(window.Ombrix);
