// The console's web-interface updates panel: installed and available
// versions, the remote manifest's address, check, apply, upload of a
// package, rollback and the return to the built-in interface. Every text
// from the server (messages, versions, notes, URLs) is put in as text. While
// an operation runs the panel is busy: its buttons are disabled until the
// server answers.
(function (O) {
  'use strict';
  const API = '/api/v1/admin/updates';
  const { fetchJson } = O.app.utils;

  function $(id) { return document.getElementById(id); }

  function start() {
    const panel = $('updates-section');
    if (!panel) return;
    const message = $('updates-message');
    const notes = $('updates-notes');
    const urlInput = $('updates-manifest-url');
    const zipInput = $('updates-zip');
    const zipName = $('updates-zip-name');
    const progress = $('updates-progress');
    const bar = progress.querySelector('.progress-bar');
    let busy = false;

    function say(text, kind) {
      message.textContent = text || '';
      message.className = 'status-line' + (kind ? ' ' + kind : '');
    }

    function setBusy(on) {
      busy = on;
      panel.setAttribute('aria-busy', on ? 'true' : 'false');
      for (const el of panel.querySelectorAll('[data-updates-action], input')) el.disabled = on;
    }

    function show(status) {
      $('updates-app-version').textContent = status.app_version || '—';
      $('updates-ui-version').textContent = status.ui_version || '—';
      $('updates-available-version').textContent = status.available_ui_version || '—';
      const source = status.available_ui_source === 'remote' ? '(manifest distant)'
        : status.available_ui_source === 'local' ? '(paquet envoyé)' : '';
      $('updates-available-source').textContent = source;
      if (document.activeElement !== urlInput) urlInput.value = status.manifest_url || '';
    }

    async function refresh() {
      try {
        show(await fetchJson(API + '/status'));
      } catch (e) {
        say(e.message, 'error');
      }
    }

    // Runs one operation with the panel busy; its answer's message is shown.
    async function run(work, after) {
      if (busy) return;
      setBusy(true);
      say('Opération en cours…');
      try {
        const answer = await work();
        say(answer && answer.message ? answer.message + (after || '') : 'OK', 'ok');
        return answer;
      } catch (e) {
        say(e.message, 'error');
        return null;
      } finally {
        setBusy(false);
        progress.hidden = true;
        await refresh();
      }
    }

    const reloadHint = ' — rechargez les pages pour voir la nouvelle interface.';

    function post(path, body) {
      const options = { method: 'POST' };
      if (body !== undefined) {
        options.headers = { 'Content-Type': 'application/json' };
        options.body = JSON.stringify(body);
      }
      return fetchJson(API + path, options);
    }

    // The package upload, with its progress.
    function sendPackage(file) {
      return new Promise((resolve, reject) => {
        const form = new FormData();
        form.append('zip', file, file.name);
        const xhr = new XMLHttpRequest();
        xhr.open('POST', API + '/upload');
        xhr.withCredentials = true;
        xhr.upload.onprogress = (ev) => {
          if (ev.lengthComputable) bar.style.width = Math.round((ev.loaded / ev.total) * 100) + '%';
        };
        xhr.onload = () => {
          let body = null;
          try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
          if (xhr.status >= 200 && xhr.status < 300) resolve(body);
          else reject(new Error(body && typeof body.detail === 'string' ? body.detail : 'Erreur ' + xhr.status));
        };
        xhr.onerror = () => reject(new Error('Envoi interrompu'));
        bar.style.width = '0%';
        progress.hidden = false;
        xhr.send(form);
      });
    }

    $('updates-manifest-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      run(async () => {
        const answer = await post('/manifest-url', { url: urlInput.value });
        urlInput.value = answer.manifest_url;
        return { message: answer.manifest_url ? 'Adresse enregistrée' : 'Adresse effacée' };
      });
    });

    $('updates-check').addEventListener('click', () => {
      run(async () => {
        notes.hidden = true;
        const answer = await post('/check');
        notes.textContent = answer.notes || '';
        notes.hidden = !answer.notes;
        return { message: answer.message + ' : version ' + answer.available_ui_version + ' disponible' };
      });
    });

    $('updates-apply').addEventListener('click', () => {
      run(() => post('/apply'), reloadHint);
    });

    zipInput.addEventListener('change', () => {
      const f = zipInput.files && zipInput.files[0];
      zipName.textContent = f ? f.name : '';
    });

    $('updates-upload-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const file = zipInput.files && zipInput.files[0];
      if (!file) {
        say('Choisissez un fichier .zip', 'error');
        return;
      }
      run(async () => {
        const answer = await sendPackage(file);
        zipInput.value = '';
        zipName.textContent = '';
        return answer;
      }, reloadHint);
    });

    $('updates-rollback').addEventListener('click', () => {
      if (!window.confirm("Revenir à l'interface installée avant la dernière mise à jour ?")) return;
      run(() => post('/rollback'), reloadHint);
    });

    // The built-in pages again; the installed interface is kept as the newest
    // backup, which the rollback puts back.
    $('updates-builtin').addEventListener('click', () => {
      if (!window.confirm("Revenir à l'interface d'origine ? L'interface installée sera gardée en sauvegarde.")) return;
      run(() => post('/builtin'), reloadHint);
    });

    refresh();
  }

  O.app.onReady(start);
})(window.Ombrix);
