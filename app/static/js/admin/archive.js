// The console's archive panel: download the event's archive, restore one
// (with a confirmation and a progress bar), and reset the playlist (its
// confirmation says that the archive is downloaded first).
(function (O) {
  'use strict';

  function say(node, text, kind) {
    node.textContent = text || '';
    node.className = 'status-line' + (kind ? ' ' + kind : '');
  }

  // The download name of a Content-Disposition header (its UTF-8 form first).
  function downloadName(header) {
    const star = /filename\*=UTF-8''([^;]+)/i.exec(header || '');
    if (star) { try { return decodeURIComponent(star[1]); } catch (e) { /* the plain form */ } }
    const plain = /filename=([^;]+)/i.exec(header || '');
    return plain ? plain[1].trim() : 'backup.zip';
  }

  function saveBlob(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  function startRestore(file, bar, progress, status, done) {
    const data = new FormData();
    data.append('file', file, file.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/v1/admin/export/restore');
    bar.style.width = '0%';
    progress.hidden = false;
    say(status, 'Envoi de l\u2019archive…');
    xhr.upload.addEventListener('progress', (e) => {
      if (!e.lengthComputable) return;
      const pct = Math.round((e.loaded / e.total) * 100);
      bar.style.width = pct + '%';
      if (pct >= 100) say(status, 'Restauration en cours…');
    });
    xhr.addEventListener('load', () => {
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
      if (xhr.status === 200 && body && body.status === 'ok') {
        bar.style.width = '100%';
        say(status, body.message, 'ok');
      } else {
        say(status, body && typeof body.detail === 'string' ? body.detail : 'Erreur ' + xhr.status, 'error');
        progress.hidden = true;
      }
      done();
    });
    xhr.addEventListener('error', () => {
      say(status, 'La restauration a échoué : connexion perdue.', 'error');
      progress.hidden = true;
      done();
    });
    xhr.send(data);
  }

  function start() {
    const section = document.getElementById('archive-section');
    if (!section) return;
    const input = section.querySelector('#restore-file');
    const fileName = section.querySelector('#restore-file-name');
    const button = section.querySelector('#restore-start');
    const progress = section.querySelector('#restore-progress');
    const bar = progress.querySelector('.progress-bar');
    const status = section.querySelector('#restore-status');
    input.addEventListener('change', () => {
      const f = input.files && input.files[0];
      fileName.textContent = f ? f.name : '';
      button.disabled = !f;
    });
    button.addEventListener('click', () => {
      const f = input.files && input.files[0];
      if (!f) return;
      const ok = window.confirm('Restaurer « ' + f.name + ' » ? Les publications, les médias, les réglages, ' +
        'les bannis, les équipes et les joueurs actuels seront remplacés par ceux de l\u2019archive.');
      if (!ok) return;
      button.disabled = true;
      startRestore(f, bar, progress, status, () => { button.disabled = false; });
    });

    const reset = section.querySelector('#reset-start');
    const resetStatus = section.querySelector('#reset-status');
    reset.addEventListener('click', async () => {
      const ok = window.confirm('Vider la playlist ? L\u2019archive complète de l\u2019événement est d\u2019abord ' +
        'téléchargée ; une fois reçue en entier, toutes les publications et leurs fichiers sont supprimés.');
      if (!ok) return;
      reset.disabled = true;
      say(resetStatus, 'Préparation de l\u2019archive…');
      try {
        const res = await fetch('/api/v1/admin/export/reset', { method: 'POST', credentials: 'same-origin' });
        if (!res.ok) {
          let detail = 'Erreur ' + res.status;
          try { const body = await res.json(); if (typeof body.detail === 'string') detail = body.detail; } catch (e) { /* keep */ }
          throw new Error(detail);
        }
        say(resetStatus, 'Téléchargement de l\u2019archive…');
        let blob;
        try { blob = await res.blob(); } catch (e) {
          // The server empties the event only once its archive went out whole.
          throw new Error('Téléchargement interrompu : rien n\u2019a été supprimé, l\u2019événement est intact.');
        }
        saveBlob(blob, downloadName(res.headers.get('content-disposition')));
        say(resetStatus, 'Playlist vidée ; l\u2019archive a été téléchargée.', 'ok');
      } catch (e) {
        say(resetStatus, e.message, 'error');
      }
      reset.disabled = false;
    });
  }

  O.admin.archive = { start, downloadName };
  O.app.onReady(start);
})(window.Ombrix);
