// Guest page start.
(function (O) {
  'use strict';
  O.app.onReady(() => {
    O.client.socket = O.app.hub();
    O.client.postForm.start(O.client.socket);
    O.client.blindtestBanner.start(O.client.socket);
    O.client.onScreen.start(O.client.socket);
  });
})(window.Ombrix);
