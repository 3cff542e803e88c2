// Guest page start.
(function (O) {
  'use strict';
  O.app.onReady(() => {
    O.client.socket = O.app.hub();
    O.client.postForm.start();
  });
})(window.Ombrix);
