// The guest's post form: nickname (remembered on the phone), message, one
// photo or video, a progress bar during the upload with a way to cancel, and
// the server's own French messages. It never tells the moderation outcome.
// It shows when the phone has lost the server (the Wi-Fi, or the hub's
// connection once it had one); a post that could not leave for that reason
// is sent again by itself when the connection is back, or at once with
// "Renvoyer", and a busy server's post again after its Retry-After.
(function (O) {
  'use strict';
  const NICK_KEY = 'ombrix.pseudo';
  const MAX_FILES = 10;  // photos or videos in one send, each its own post
  // What the server takes (its file manager's extensions). Listing them in
  // the picker's accept also makes an iPhone send its HEIC photos as JPEG.
  const EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'mp4', 'mov', 'webm'];
  const FORMATS = 'Formats acceptés : photos JPEG, PNG ou GIF, vidéos MP4, MOV ou WebM. ' +
    'Sur iPhone, choisissez la photo dans la photothèque (elle part alors en JPEG) ou réglez ' +
    'Réglages › Appareil photo › Formats sur « Le plus compatible ».';

  function extensionOf(name) {
    const dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  }

  // The thanks say whether posts wait for the organiser before they show
  // (the page says so: data-review), never what became of this one.
  function thanks(count, review) {
    const many = count > 1;
    if (review === 'always') {
      return many ? 'Merci ! Vos ' + count + " publications apparaîtront à l'écran après validation par l'organisateur."
        : "Merci ! Votre publication apparaîtra à l'écran après validation par l'organisateur.";
    }
    const sent = many ? 'Merci ! Vos ' + count + ' publications ont bien été envoyées.'
      : 'Merci ! Votre publication a bien été envoyée.';
    if (review !== 'when_doubtful') return sent;
    return sent + (many ? " Elles peuvent être relues par l'organisateur avant de s'afficher."
      : " Elle peut être relue par l'organisateur avant de s'afficher.");
  }

  function start(socket) {
    const form = document.getElementById('post-form');
    if (!form) return;
    const pseudo = document.getElementById('pseudo');
    const message = document.getElementById('message');
    const file = document.getElementById('file');
    const fileName = document.getElementById('file-name');
    const progress = document.getElementById('upload-progress');
    const bar = progress.querySelector('.progress-bar');
    const status = document.getElementById('post-status');
    const submit = document.getElementById('post-submit');
    const cancel = document.getElementById('post-cancel');
    const retry = document.getElementById('post-retry');
    const connection = document.getElementById('connection-status');
    let xhr = null;
    let resendWhenBack = false;  // the last post could not leave: it goes when the connection is back
    let hubSeen = false;         // the hub's connection was up once (before, it is only starting)
    let retryTimer = null;

    function connected() { return navigator.onLine !== false && !(socket && hubSeen && !socket.connected); }
    function resend() {
      clearTimeout(retryTimer);
      retryTimer = null;
      resendWhenBack = false;
      retry.hidden = true;
      if (!xhr) form.requestSubmit();
    }
    // On each change of the connection: the line shown or hidden, and a post
    // that waits for the connection sent (only on a change: a server that is
    // down while the Wi-Fi is up is not asked again and again).
    function showConnection() {
      const up = connected();
      connection.hidden = up;
      if (up && resendWhenBack && !xhr) resend();
    }
    window.addEventListener('online', showConnection);
    window.addEventListener('offline', showConnection);
    if (socket) {
      socket.on('connect', () => { hubSeen = true; showConnection(); });
      socket.on('disconnect', showConnection);
    }
    retry.addEventListener('click', resend);
    // A post that could not reach the server stays in the form, and leaves again.
    function notSent(text) {
      failed(text);
      resendWhenBack = true;
      retry.hidden = false;
      connection.hidden = connected();
    }

    const pseudoCount = document.getElementById('pseudo-count');
    try { pseudo.value = localStorage.getItem(NICK_KEY) || ''; } catch (e) { /* private mode */ }

    // The nickname's length against the limit the server holds too (the
    // field's maxlength): a pasted name that the field cut shows it.
    function countPseudo() {
      const max = pseudo.maxLength;
      pseudoCount.textContent = pseudo.value.length + ' / ' + max;
      pseudoCount.classList.toggle('full', pseudo.value.length >= max);
    }
    pseudo.addEventListener('input', countPseudo);
    countPseudo();

    function say(text, kind) {
      status.textContent = text;
      status.className = 'status-line' + (kind ? ' ' + kind : '');
    }
    function busy(on) {
      submit.disabled = on;
      cancel.hidden = !on;
      progress.hidden = !on && bar.style.width !== '100%' && !progress.classList.contains('failed');
    }
    // A refused send leaves the bar full and red, never looking like success.
    function failed(text) {
      say(text, 'error');
      progress.classList.add('failed');
    }

    // The chosen files: at most MAX_FILES, of the formats the server takes.
    function keepFiles(files) {
      if (typeof DataTransfer !== 'function') return;
      const kept = new DataTransfer();
      for (const f of files) kept.items.add(f);
      file.files = kept.files;
    }
    function showChosen() {
      const files = Array.from(file.files || []);
      fileName.textContent = files.length > 1 ? files.length + ' fichiers : ' + files.map((f) => f.name).join(', ')
        : files.length ? files[0].name : '';
    }
    file.addEventListener('change', () => {
      const files = Array.from(file.files || []);
      progress.classList.remove('failed');
      progress.hidden = true;
      const refused = files.filter((f) => !EXTENSIONS.includes(extensionOf(f.name)));
      let kept = files.filter((f) => !refused.includes(f));
      const notes = [];
      if (refused.length) {
        const names = refused.map((f) => extensionOf(f.name).toUpperCase() || f.name);
        notes.push('Format non accepté (' + Array.from(new Set(names)).join(', ') + '). ' + FORMATS);
      }
      if (kept.length > MAX_FILES) {
        kept = kept.slice(0, MAX_FILES);
        notes.push(MAX_FILES + ' fichiers au plus par envoi : les ' + MAX_FILES + ' premiers sont gardés.');
      }
      if (kept.length !== files.length) {
        if (kept.length) keepFiles(kept); else file.value = '';
      }
      showChosen();
      say(notes.join(' '), notes.length ? 'error' : '');
    });

    cancel.addEventListener('click', () => {
      queue = [];
      if (xhr) xhr.abort();
    });

    // One post per file (the message goes with the first), sent one after
    // the other under one progress bar. The posts still to send stay here
    // when the connection fails, and leave again from where they stopped.
    let queue = [];
    let totalBytes = 0;
    let doneBytes = 0;
    let sentCount = 0;
    let refusals = [];
    const weight = (item) => (item.file ? item.file.size : 0) + 1024;

    function finish() {
      busy(false);
      const all = sentCount + refusals.length;
      if (!refusals.length) {
        bar.style.width = '100%';
        say(thanks(sentCount, form.dataset.review), 'ok');
      } else if (all === 1) {
        failed(refusals[0].text);
      } else {
        failed((sentCount ? sentCount + ' sur ' + all + ' envoyées. ' : '') + 'Refusé : ' +
          refusals.map((r) => (r.name ? r.name + ' (' + r.text + ')' : r.text)).join(' ; '));
      }
      if (sentCount) {
        message.value = '';
        file.value = '';
        fileName.textContent = '';
      }
    }

    function sendNext() {
      if (!queue.length) { finish(); return; }
      const item = queue[0];
      const data = new FormData();
      data.append('pseudo', pseudo.value);
      data.append('message', item.message);
      if (item.file) data.append('file', item.file, item.file.name);
      xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/v1/upload');
      xhr.upload.addEventListener('progress', (e) => {
        if (!e.lengthComputable || !totalBytes) return;
        const part = weight(item) * (e.loaded / e.total);
        bar.style.width = Math.min(100, Math.round(((doneBytes + part) / totalBytes) * 100)) + '%';
      });
      xhr.addEventListener('load', () => {
        let body = null;
        try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
        const status = xhr.status;
        const retryAfter = xhr.getResponseHeader('Retry-After');
        xhr = null;
        if (status === 503) {
          // busy for a moment: the same post again once the server says
          const wait = Math.min(60, Math.max(1, Number(retryAfter) || 5));
          busy(false);
          failed('Serveur occupé : nouvel essai dans ' + wait + ' s…');
          retry.hidden = false;
          retryTimer = setTimeout(resend, wait * 1000);
          return;
        }
        queue.shift();
        doneBytes += weight(item);
        if (status === 200 && body && body.status === 'ok') {
          sentCount += 1;
        } else {
          let text;
          if (body && body.status === 'empty') text = 'Écrivez un message ou choisissez une photo ou une vidéo.';
          else if (body && body.message) text = /^Extension/.test(body.message) ? body.message + '. ' + FORMATS : body.message;
          else if (status === 403) text = 'Accès interdit.';
          else text = (body && typeof body.detail === 'string') ? body.detail : "L'envoi a échoué, réessayez.";
          refusals.push({ name: item.file ? item.file.name : '', text });
        }
        sendNext();
      });
      xhr.addEventListener('error', () => {
        xhr = null;
        busy(false);
        notSent("L'envoi a échoué : pas de connexion au serveur. Votre publication repartira d'elle-même au retour du Wi-Fi.");
      });
      xhr.addEventListener('abort', () => {
        say('Envoi annulé.' + (sentCount ? ' ' + sentCount + ' publication(s) déjà envoyée(s).' : ''));
        bar.style.width = '0%';
        xhr = null;
        queue = [];
        busy(false);
        progress.hidden = true;
      });
      xhr.send(data);
    }

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (xhr) return;
      if (!queue.length) {
        // a new send: one post per chosen file, the message with the first
        const files = Array.from(file.files || []).slice(0, MAX_FILES);
        if (!message.value.trim() && !files.length) {
          say('Écrivez un message ou choisissez une photo ou une vidéo.', 'error');
          return;
        }
        queue = files.length ? files.map((f, i) => ({ file: f, message: i === 0 ? message.value : '' }))
          : [{ file: null, message: message.value }];
        totalBytes = queue.reduce((sum, item) => sum + weight(item), 0);
        doneBytes = 0;
        sentCount = 0;
        refusals = [];
      }
      retry.hidden = true;
      if (!connected()) {
        say('Pas de connexion : votre publication partira dès le retour du Wi-Fi.', 'error');
        resendWhenBack = true;
        connection.hidden = false;
        return;
      }
      try { localStorage.setItem(NICK_KEY, pseudo.value); } catch (e) { /* private mode */ }
      progress.classList.remove('failed');
      bar.style.width = Math.round((doneBytes / totalBytes) * 100) + '%';
      progress.hidden = false;
      busy(true);
      say(queue.some((item) => item.file) ? 'Envoi en cours…' : '');
      sendNext();
    });
  }

  O.client.postForm = { start };
})(window.Ombrix);
