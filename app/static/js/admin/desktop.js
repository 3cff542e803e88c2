// The console inside the desktop edition: the launcher offers the bridge
// window.ombrixDesktop, and only when its is_desktop() answers true does the
// console show the big-screen controls in its bar: a list of the machine's
// monitors, "Ouvrir l'écran géant" (the display page full screen on the
// chosen monitor) and "Fermer l'écran géant". In a browser nothing changes.
(function (O) {
  'use strict';

  function button(icon, text, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-small';
    const i = document.createElement('i');
    i.className = 'fa-solid ' + icon;
    i.setAttribute('aria-hidden', 'true');
    b.append(i, ' ' + text);
    b.addEventListener('click', onClick);
    return b;
  }

  async function start() {
    const api = window.ombrixDesktop;
    if (!api || typeof api.is_desktop !== 'function') return;
    let desktop = false;
    try { desktop = (await api.is_desktop()) === true; } catch (e) { desktop = false; }
    const bar = document.querySelector('.admin-nav') || document.querySelector('header');
    if (!desktop || !bar) return;

    const group = document.createElement('span');
    group.id = 'desktop-display-controls';
    group.className = 'desktop-display-controls';
    const screens = document.createElement('select');
    screens.id = 'desktop-screen';
    screens.setAttribute('aria-label', 'Écran');
    const status = document.createElement('span');
    status.className = 'status-line';
    status.setAttribute('role', 'status');

    try {
      for (const s of await api.get_screens()) {
        const option = document.createElement('option');
        option.value = String(s.index);
        option.textContent = s.name + ' (' + s.width + ' × ' + s.height + ')';
        screens.append(option);
      }
    } catch (e) { /* the list stays empty: the toolkit's default screen */ }

    async function run(call) {
      status.textContent = '';
      try {
        const answer = await call();
        if (!answer || answer.ok !== true) status.textContent = (answer && answer.error) || 'Erreur';
      } catch (e) {
        status.textContent = String(e && e.message ? e.message : e);
      }
    }

    group.append(
      screens,
      button('fa-display', "Ouvrir l'écran géant",
        () => run(() => api.open_display(Number(screens.value || 0)))),
      button('fa-xmark', "Fermer l'écran géant", () => run(() => api.close_display())),
      status);
    bar.append(group);
  }

  O.app.onReady(start);
})(window.Ombrix);
