// The automatic moderation: its settings (read, changed, saved whole: a
// field left out would be reset to its default) and its latest decisions.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const { api, say, clock, coalesce } = O.admin.helpers;

  const FLAGS = ['text_enabled', 'image_enabled', 'auto_approve_safe'];
  const THRESHOLDS = ['text_pending', 'text_reject', 'image_pending', 'image_reject'];
  const KINDS = { text: 'Texte', image: 'Photo', video: 'Vidéo' };
  const DECISIONS = { approved: 'approuvé', pending: 'en attente', rejected: 'refusé' };
  const LOG_ROWS = 50;

  // The chosen mode's explanation, under the list (the options stay short
  // enough for a laptop's console column).
  function explainMode(form) {
    const option = form.elements.mode.selectedOptions[0];
    document.getElementById('moderation-mode-hint').textContent = option ? option.dataset.hint : '';
  }

  function show(form, status) {
    form.elements.mode.value = status.mode;
    explainMode(form);
    for (const k of FLAGS) form.elements[k].checked = Boolean(status[k]);
    for (const k of THRESHOLDS) form.elements[k].value = String(status[k]);
  }

  function read(form) {
    const body = { mode: form.elements.mode.value };
    for (const k of FLAGS) body[k] = form.elements[k].checked;
    for (const k of THRESHOLDS) body[k] = Number(form.elements[k].value);
    return body;
  }

  function logRow(item) {
    const reasons = String(item.reasons || '').split(';').filter(Boolean).join(', ');
    return el('tr', { class: 'mod-' + item.decision },
      el('td', { text: clock(item.created_at) }),
      el('td', { text: item.post_id === null || item.post_id === undefined ? '—' : '#' + item.post_id }),
      el('td', { text: KINDS[item.input_type] || item.input_type }),
      el('td', { text: Number(item.score || 0).toFixed(2) }),
      el('td', { text: DECISIONS[item.decision] || item.decision }),
      el('td', { class: 'reasons', text: reasons }));
  }

  function start() {
    const form = document.getElementById('moderation-form');
    if (!form) return;
    const status = document.getElementById('moderation-status');
    const body = document.querySelector('#moderation-log tbody');

    const loadSettings = async () => show(form, await api('/api/v1/admin/moderation/status'));
    const loadLog = coalesce(async () => {
      const answer = await api('/api/v1/admin/moderation/logs?limit=' + LOG_ROWS);
      body.textContent = '';
      const items = Array.isArray(answer && answer.items) ? answer.items : [];
      if (!items.length) body.append(el('tr', {}, el('td', { colspan: 6, class: 'file-name', text: 'Aucune décision enregistrée.' })));
      for (const item of items) body.append(logRow(item));
    }, 2000);

    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      say(status, 'Enregistrement…');
      try {
        await api('/api/v1/admin/moderation/settings', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(read(form)),
        });
        await loadSettings();
        say(status, 'Modération enregistrée.', 'ok');
      } catch (e) { say(status, e.message, 'error'); }
    });
    form.elements.mode.addEventListener('change', () => explainMode(form));
    explainMode(form);
    document.getElementById('moderation-log-refresh').addEventListener('click', loadLog);
    // New posts bring new decisions.
    if (O.admin.socket) O.admin.socket.on('playlist_changed', loadLog);
    O.admin.onReconnect(() => { loadSettings().catch(() => {}); });
    loadSettings().catch((e) => say(status, e.message, 'error'));
    loadLog();
  }

  O.admin.moderation = { start };
  O.app.onReady(start);
})(window.Ombrix);
