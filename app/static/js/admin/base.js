// The organiser's pages: their live connection (it carries the organiser's
// rights when the page was opened while logged in).
(function (O) {
  'use strict';
  O.app.onReady(() => {
    O.admin.socket = O.app.hub();
  });
})(window.Ombrix);
