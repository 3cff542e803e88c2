// The slideshow's settings and the two blind-test switches. The console
// keeps one copy of the settings map (read again whenever the server says
// they changed) for every panel that needs it (settingsState). A field sends
// its own value as soon as it is changed, and only that value: saving the
// interval never touches slideshow_enabled, whose writing would end a
// forced post.
(function (O) {
  'use strict';
  const { api, emit, say, coalesce } = O.admin.helpers;

  const listeners = [];
  let current = {};

  const load = coalesce(async () => {
    current = await api('/api/v1/admin/settings') || {};
    for (const fn of listeners) {
      try { fn(current); } catch (e) { console.error(e); }
    }
  }, 200);

  O.admin.settingsState = {
    subscribe(fn) { listeners.push(fn); if (Object.keys(current).length) fn(current); },
    get: () => current,
    reload: load,
  };

  function valueOf(field) {
    const kind = field.dataset.kind;
    if (kind === 'flag') return field.checked;
    if (kind === 'integer') {
      const n = Number(field.value);
      return Number.isInteger(n) && n >= 1 && n <= 3600 ? n : null;
    }
    return field.value;
  }

  function show(form, map) {
    for (const field of form.elements) {
      if (!field.name || document.activeElement === field) continue;
      const stored = map[field.name];
      const text = stored === undefined ? field.dataset.default : stored;
      if (field.dataset.kind === 'flag') {
        // display_qr_enabled is read without regard to letter case
        field.checked = String(text).toLowerCase() === 'true';
      } else field.value = text;
    }
    document.getElementById('join-custom').hidden = form.elements.join_qr_mode.value !== 'custom';
  }

  function showSwitches(section, map) {
    for (const box of section.querySelectorAll('[data-switch]')) box.checked = map[box.dataset.switch] === 'true';
  }

  const showJoinAddress = coalesce(async () => {
    const info = await api('/api/v1/display/info');
    document.getElementById('join-address').textContent = info && info.qr_url ? info.qr_url : '';
  }, 500);

  function start() {
    const form = document.getElementById('slideshow-form');
    if (!form) return;
    const status = document.getElementById('slideshow-status');
    let saving = null;
    // Enter in a field saves it, as leaving it does.
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (form.contains(document.activeElement)) document.activeElement.blur();
    });
    form.addEventListener('change', (ev) => {
      const field = ev.target;
      if (!field.name) return;
      const value = valueOf(field);
      if (value === null) { say(status, 'Durée invalide : un nombre entier de secondes, de 1 à 3600.', 'error'); return; }
      if (field.name === 'join_qr_mode') document.getElementById('join-custom').hidden = value !== 'custom';
      saving = field.name;
      say(status, 'Enregistrement…');
      emit('admin_settings', { [field.name]: value });
    });

    const switches = document.getElementById('blindtest-switches');
    switches.addEventListener('change', (ev) => {
      const box = ev.target.closest('[data-switch]');
      if (box) emit('admin_update_setting', { key: box.dataset.switch, value: box.checked });
    });

    O.admin.settingsState.subscribe((map) => {
      show(form, map);
      showSwitches(switches, map);
      if (saving) { say(status, 'Réglage enregistré.', 'ok'); saving = null; }
      showJoinAddress();
    });
    const socket = O.admin.socket;
    if (socket) {
      socket.on('settings_changed', load);
      socket.on('slide_control', load);
      socket.on('settings_updated', (reply) => {
        for (const [key, value] of Object.entries(reply || {})) current[key] = value;
        showSwitches(switches, current);
      });
      socket.on('blindtest_display_scores_changed', (p) => {
        current.blindtest_display_scores = p && p.display_scores ? 'true' : 'false';
        showSwitches(switches, current);
      });
      socket.on('blindtest_state_changed', (state) => {
        if (!state) return;
        if (typeof state.enabled === 'boolean') current.blindtest_enabled = state.enabled ? 'true' : 'false';
        if (typeof state.display_scores === 'boolean') current.blindtest_display_scores = state.display_scores ? 'true' : 'false';
        showSwitches(switches, current);
      });
    }
    load();
  }

  O.admin.slideshowSettings = { start };
  O.app.onReady(start);
})(window.Ombrix);
