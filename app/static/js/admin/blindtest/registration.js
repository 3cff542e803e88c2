// The two switches of the blind test: player registration and the scores on
// the big screen.
(function (O) {
  'use strict';
  const bt = O.admin.blindtest;
  bt.panel({
    start(socket) {
      const reg = document.getElementById('bt-registration');
      const scores = document.getElementById('bt-display-scores');
      reg.addEventListener('change', () => {
        socket.emit(reg.checked ? 'blindtest_enable_registration' : 'blindtest_disable_registration');
        if (reg.checked && bt.state && bt.state.game_active) {
          bt.toast('Impossible d\'ouvrir les inscriptions pendant la partie.', 'error');
          reg.checked = false;
        }
      });
      scores.addEventListener('change', () => socket.emit('blindtest_toggle_display_scores', { enabled: scores.checked }));
    },
    render() {
      const st = bt.state || {};
      document.getElementById('bt-registration').checked = !!st.enabled;
      document.getElementById('bt-display-scores').checked = !!st.display_scores;
    },
  });
})(window.Ombrix);
