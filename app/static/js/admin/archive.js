// The console's archive panel: download the event's archive, restore one
// (with a confirmation and a progress bar), and reset the playlist (its
// confirmation says that the archive is downloaded first). The server
// announces the archive's length, so both downloads show how far they are.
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

  function megabytes(bytes) {
    return (bytes / 1048576).toFixed(1).replace('.', ',');
  }

  // Reads a download to its end, the bar and the line showing the bytes
  // received against the announced length; resolves with the whole body.
  // A body that ends short of that length is a failed download.
  async function receive(res, progress, status, label) {
    const bar = progress.querySelector('.progress-bar');
    const total = Number(res.headers.get('content-length')) || 0;
    const show = (got) => {
      const pct = total ? Math.min(100, Math.floor((got / total) * 100)) : 0;
      bar.style.width = pct + '%';
      progress.setAttribute('aria-valuenow', String(pct));
      say(status, label + ' ' + megabytes(got) + (total ? ' / ' + megabytes(total) : '') + ' MB' +
        (total ? ' (' + pct + ' %)' : ''));
    };
    progress.classList.remove('failed');
    progress.hidden = false;
    show(0);
    const parts = [];
    let got = 0;
    try {
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        got += value.length;
        show(got);
      }
    } catch (e) {
      got = -1;
    }
    if (got < 0 || (total && got !== total)) {
      progress.classList.add('failed');
      throw new Error('incomplete');
    }
    return new Blob(parts, { type: 'application/zip' });
  }

  // The refusal's own words, or the status.
  async function refusal(res) {
    let detail = 'Erreur ' + res.status;
    try { const body = await res.json(); if (typeof body.detail === 'string') detail = body.detail; } catch (e) { /* keep */ }
    return new Error(detail);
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

    // The event's archive, or the evening's photos: one download at a time,
    // with its progress.
    const backupProgress = section.querySelector('#backup-progress');
    const backupStatus = section.querySelector('#backup-status');
    let downloading = false;
    const offerDownload = (link, doneText) => link.addEventListener('click', async (event) => {
      event.preventDefault();
      if (downloading) return;
      downloading = true;
      say(backupStatus, 'Préparation de l\u2019archive…');
      try {
        const res = await fetch(link.href, { credentials: 'same-origin' });
        if (!res.ok) throw await refusal(res);
        let blob;
        try { blob = await receive(res, backupProgress, backupStatus, 'Téléchargement de l\u2019archive…'); } catch (e) {
          throw new Error('Téléchargement interrompu.');
        }
        saveBlob(blob, downloadName(res.headers.get('content-disposition')));
        say(backupStatus, doneText + ' (' + megabytes(blob.size) + ' MB).', 'ok');
      } catch (e) {
        say(backupStatus, e.message, 'error');
      }
      downloading = false;
    });
    offerDownload(section.querySelector('#backup-download'), 'Archive téléchargée');
    offerDownload(section.querySelector('#photos-download'), 'Photos téléchargées');

    const reset = section.querySelector('#reset-start');
    const resetStatus = section.querySelector('#reset-status');
    const resetProgress = section.querySelector('#reset-progress');
    reset.addEventListener('click', async () => {
      const ok = window.confirm('Vider la playlist ? L\u2019archive complète de l\u2019événement est d\u2019abord ' +
        'téléchargée ; une fois reçue en entier, toutes les publications et leurs fichiers sont supprimés.');
      if (!ok) return;
      reset.disabled = true;
      say(resetStatus, 'Préparation de l\u2019archive…');
      try {
        const res = await fetch('/api/v1/admin/export/reset', { method: 'POST', credentials: 'same-origin' });
        if (!res.ok) throw await refusal(res);
        let blob;
        try { blob = await receive(res, resetProgress, resetStatus, 'Téléchargement de l\u2019archive…'); } catch (e) {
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
