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

    file.addEventListener('change', () => {
      const f = file.files && file.files[0];
      fileName.textContent = f ? f.name : '';
      progress.classList.remove('failed');
      progress.hidden = true;
      if (f && !EXTENSIONS.includes(extensionOf(f.name))) {
        const ext = extensionOf(f.name);
        say((ext ? 'Format non accepté (' + ext.toUpperCase() + '). ' : 'Format inconnu. ') + FORMATS, 'error');
        file.value = '';
        fileName.textContent = '';
      } else if (f) {
        say('');
      }
    });

    cancel.addEventListener('click', () => {
      if (xhr) xhr.abort();
    });

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (xhr) return;
      const f = file.files && file.files[0];
      if (!message.value.trim() && !f) {
        say('Écrivez un message ou choisissez une photo ou une vidéo.', 'error');
        return;
      }
      retry.hidden = true;
      if (!connected()) {
        say('Pas de connexion : votre publication partira dès le retour du Wi-Fi.', 'error');
        resendWhenBack = true;
        connection.hidden = false;
        return;
      }
      try { localStorage.setItem(NICK_KEY, pseudo.value); } catch (e) { /* private mode */ }
      const data = new FormData();
      data.append('pseudo', pseudo.value);
      data.append('message', message.value);
      if (f) data.append('file', f, f.name);

      xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/v1/upload');
      progress.classList.remove('failed');
      bar.style.width = '0%';
      progress.hidden = false;
      busy(true);
      say(f ? 'Envoi en cours…' : '');
      xhr.upload.addEventListener('progress', (e) => {
        if (e.lengthComputable) bar.style.width = Math.round((e.loaded / e.total) * 100) + '%';
      });
      xhr.addEventListener('load', () => {
        let body = null;
        try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
        const ok = xhr.status === 200 && body && body.status === 'ok';
        if (ok) {
          bar.style.width = '100%';
          say('Merci ! Votre publication a bien été envoyée.', 'ok');
          message.value = '';
          file.value = '';
          fileName.textContent = '';
        } else if (body && body.status === 'empty') {
          failed('Écrivez un message ou choisissez une photo ou une vidéo.');
        } else if (body && body.message) {
          failed(/^Extension/.test(body.message) ? body.message + '. ' + FORMATS : body.message);
        } else if (xhr.status === 403) {
          failed('Accès interdit.');
        } else if (xhr.status === 503) {
          // busy for a moment: the same post again once the server says
          const wait = Math.min(60, Math.max(1, Number(xhr.getResponseHeader('Retry-After')) || 5));
          failed('Serveur occupé : nouvel essai dans ' + wait + ' s…');
          retry.hidden = false;
          retryTimer = setTimeout(resend, wait * 1000);
        } else {
          failed((body && typeof body.detail === 'string') ? body.detail : "L'envoi a échoué, réessayez.");
        }
        xhr = null;
        busy(false);
      });
      xhr.addEventListener('error', () => {
        xhr = null;
        busy(false);
        notSent("L'envoi a échoué : pas de connexion au serveur. Votre publication repartira d'elle-même au retour du Wi-Fi.");
      });
      xhr.addEventListener('abort', () => {
        say('Envoi annulé.');
        bar.style.width = '0%';
        xhr = null;
        busy(false);
        progress.hidden = true;
      });
      xhr.send(data);
    });
  }

  O.client.postForm = { start };
})(window.Ombrix);
