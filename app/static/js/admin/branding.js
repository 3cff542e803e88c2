// The console's branding panel: the event's title, the guest page's logo and
// the screensaver medium, each with its preview, upload and removal. File
// names are shown as text.
(function (O) {
  'use strict';
  const { el, fetchJson, systemUrl } = O.app.utils;
  const KEYS = { client: 'client_logo', screensaver: 'blackout_logo' };
  const VIDEO = /\.(mp4|webm)$/i;

  function say(node, text, kind) {
    node.textContent = text || '';
    node.className = 'status-line' + (kind ? ' ' + kind : '');
  }

  function preview(slot, name) {
    const box = slot.querySelector('[data-role=preview]');
    box.textContent = '';
    if (!name) {
      box.append(el('span', { class: 'file-name', text: 'Aucun fichier' }));
      return;
    }
    const url = systemUrl(name) + '?t=' + Date.now();
    box.append(VIDEO.test(name) ? el('video', { src: url, muted: true, loop: true, autoplay: true, playsinline: true })
      : el('img', { src: url, alt: name }));
  }

  async function refresh(section) {
    let settings = {};
    try { settings = await fetchJson('/api/v1/admin/settings'); } catch (e) { return; }
    for (const slot of section.querySelectorAll('[data-logo-type]')) preview(slot, settings[KEYS[slot.dataset.logoType]] || '');
    const title = section.querySelector('#brand-title');
    if (document.activeElement !== title) title.value = settings.client_title || '';
  }

  function start() {
    const section = document.getElementById('branding-section');
    if (!section) return;
    const form = section.querySelector('#brand-title-form');
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const title = form.querySelector('#brand-title').value;
      const status = form.querySelector('#brand-title-status');
      if (!title) {
        say(status, "Écrivez un titre.", 'error');
        return;
      }
      say(status, 'Enregistrement…');
      try {
        await fetchJson('/api/v1/admin/brand_title', { method: 'POST', body: new URLSearchParams({ title }) });
        say(status, 'Titre enregistré.', 'ok');
      } catch (e) { say(status, e.message, 'error'); }
    });
    for (const slot of section.querySelectorAll('[data-logo-type]')) {
      const type = slot.dataset.logoType;
      const status = slot.querySelector('[data-role=status]');
      const input = slot.querySelector('[data-role=file]');
      input.addEventListener('change', async () => {
        const f = input.files && input.files[0];
        if (!f) return;
        const data = new FormData();
        data.append('file', f, f.name);
        say(status, 'Envoi en cours…');
        try {
          await fetchJson('/api/v1/admin/logos?type=' + type, { method: 'POST', body: data });
          say(status, 'Fichier enregistré.', 'ok');
        } catch (e) { say(status, e.message, 'error'); }
        input.value = '';
        refresh(section);
      });
      slot.querySelector('[data-role=delete]').addEventListener('click', async () => {
        try {
          await fetchJson('/api/v1/admin/logos?type=' + type, { method: 'DELETE' });
          say(status, 'Fichier retiré.', 'ok');
        } catch (e) { say(status, e.message, 'error'); }
        refresh(section);
      });
    }
    refresh(section);
    const socket = O.admin.socket;
    if (socket) socket.on('settings_changed', () => refresh(section));
  }

  O.admin.branding = { start };
  O.app.onReady(start);
})(window.Ombrix);
