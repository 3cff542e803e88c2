// One guest post in the organiser's feed: its medium, nickname, message,
// time, the automatic moderation's verdicts and the buttons its status
// allows. A card is made once per post and then updated in place: its
// picture or video element is kept as long as the post's file is the same,
// so a refresh of the feed never loads media again. Guest text is set as
// text only.
(function (O) {
  'use strict';
  const { el, uploadUrl, thumbUrl } = O.app.utils;
  const { clock, lazyVideo } = O.admin.helpers;

  const KINDS = [['text', 'Texte'], ['image', 'Photo'], ['video', 'Vidéo']];
  const DECISIONS = { approved: 'sûr', pending: 'à vérifier', rejected: 'à refuser' };

  // Buttons by status: [action, label, icon, class].
  const BUTTONS = {
    pending: [['approve', 'Approuver', 'fa-check', 'btn-primary'], ['reject', 'Refuser', 'fa-xmark', ''],
      ['set_active', 'Afficher', 'fa-tv', ''], ['edit', 'Modifier', 'fa-pen', 'btn-ghost'],
      ['delete', 'Supprimer', 'fa-trash', 'btn-ghost']],
    approved: [['set_active', 'Afficher', 'fa-tv', 'btn-secondary'], ['reject', 'Retirer', 'fa-xmark', ''],
      ['edit', 'Modifier', 'fa-pen', 'btn-ghost'], ['delete', 'Supprimer', 'fa-trash', 'btn-ghost']],
    active: [['release', 'Reprendre le diaporama', 'fa-play', 'btn-secondary'], ['reject', 'Retirer', 'fa-xmark', ''],
      ['edit', 'Modifier', 'fa-pen', 'btn-ghost'], ['delete', 'Supprimer', 'fa-trash', 'btn-ghost']],
    rejected: [['restore', 'Remettre en attente', 'fa-rotate-left', ''], ['approve', 'Approuver', 'fa-check', 'btn-primary'],
      ['delete', 'Supprimer', 'fa-trash', 'btn-ghost']],
  };

  const TITLES = {
    set_active: 'Montrer cette publication sur l\u2019écran tout de suite, à la place du diaporama',
    release: 'Rendre l\u2019écran au diaporama',
    reject: 'Refuser : la publication quitte la diffusion',
    restore: 'Renvoyer dans la file d\u2019attente',
    delete: 'Supprimer la publication et son fichier',
  };

  function isText(post) { return post.filetype === 'text' || !post.filename || post.filename === 'none'; }
  function mediaKey(post) { return isText(post) ? 'text' : post.filetype + ':' + post.filename; }

  function media(post) {
    if (isText(post)) return el('div', { class: 'feed-text-icon' }, el('i', { class: 'fa-solid fa-quote-left', 'aria-hidden': 'true' }));
    // A small copy in the card (a video's still frame as its poster), the
    // original a click away.
    const src = uploadUrl(post.filename);
    if (post.filetype === 'video') {
      return lazyVideo(src, { controls: true, class: 'feed-video', poster: thumbUrl(post.filename, 240) });
    }
    return el('a', { href: src, target: '_blank', rel: 'noopener', title: 'Voir en grand' },
      el('img', { src: thumbUrl(post.filename, 240), alt: '', loading: 'lazy', decoding: 'async' }));
  }

  function moderationChips(post) {
    const chips = [];
    const m = post.moderation || {};
    for (const [kind, label] of KINDS) {
      const v = m[kind];
      if (!v) continue;
      const score = Number(v.score || 0).toFixed(2);
      const reasons = String(v.reasons || '').split(';').filter(Boolean).join(', ');
      chips.push(el('span', {
        class: 'chip mod-' + (DECISIONS[v.decision] ? v.decision : 'pending'),
        title: (reasons || 'aucune raison') + ' (mode ' + (v.mode || '?') + ')',
        text: label + ' ' + score + ' · ' + (DECISIONS[v.decision] || v.decision || ''),
      }));
    }
    return chips;
  }

  function buttons(status) {
    return (BUTTONS[status] || []).map(([action, label, icon, cls]) => el('button', {
      type: 'button', class: 'btn btn-small ' + cls, 'data-action': action, title: TITLES[action],
    }, el('i', { class: 'fa-solid ' + icon, 'aria-hidden': 'true' }), ' ' + label));
  }

  // Made when the organiser asks for it and removed afterwards: a form in
  // every card would make the browser scan thousands of forms (autofill)
  // after each change of the page.
  function editForm() {
    return el('form', { class: 'feed-edit', novalidate: true },
      el('label', { text: 'Pseudo' }, el('input', { type: 'text', name: 'pseudo', maxlength: 60 })),
      el('label', { text: 'Message' }, el('textarea', { name: 'message', rows: 3, maxlength: 2000 })),
      el('div', { class: 'control-row' },
        el('button', { type: 'submit', class: 'btn btn-small btn-primary', text: 'Enregistrer' }),
        el('button', { type: 'button', class: 'btn btn-small btn-ghost', 'data-action': 'edit-cancel', text: 'Annuler' })));
  }

  function build(post) {
    const node = el('article', { class: 'feed-card', 'data-id': String(post.id) },
      el('button', { type: 'button', class: 'drag-handle', title: 'Glisser pour déplacer (ou flèches haut et bas)',
        'aria-label': 'Déplacer' }, el('i', { class: 'fa-solid fa-grip-vertical', 'aria-hidden': 'true' })),
      el('div', { class: 'feed-media' }),
      el('div', { class: 'feed-body' },
        el('div', { class: 'feed-head' },
          el('strong', { class: 'feed-pseudo' }), el('span', { class: 'feed-time' }),
          el('span', { class: 'chip on-screen', hidden: true, text: 'À l\u2019écran' }),
          el('span', { class: 'chip reactions', hidden: true, title: 'Cœurs des invités' })),
        el('p', { class: 'feed-message' }),
        el('div', { class: 'feed-moderation' }),
        el('div', { class: 'feed-actions' })));
    node.view = {};
    update(node, post);
    return node;
  }

  // Brings a card up to date with the post, touching only what changed.
  function update(node, post) {
    const v = node.view;
    node.post = post;
    const key = mediaKey(post);
    if (v.media !== key) {
      const box = node.querySelector('.feed-media');
      box.textContent = '';
      box.append(media(post));
      v.media = key;
    }
    if (v.pseudo !== post.pseudo) { node.querySelector('.feed-pseudo').textContent = post.pseudo || 'Anonyme'; v.pseudo = post.pseudo; }
    if (v.message !== post.message) { node.querySelector('.feed-message').textContent = post.message || ''; v.message = post.message; }
    if (v.time !== post.timestamp) { node.querySelector('.feed-time').textContent = clock(post.timestamp); v.time = post.timestamp; }
    const mod = JSON.stringify(post.moderation || null);
    if (v.moderation !== mod) {
      const box = node.querySelector('.feed-moderation');
      box.textContent = '';
      box.append(...moderationChips(post));
      v.moderation = mod;
    }
    if (v.status !== post.status) {
      node.dataset.status = post.status;
      const box = node.querySelector('.feed-actions');
      box.textContent = '';
      box.append(...buttons(post.status));
      v.status = post.status;
    }
    if (node.classList.contains('busy')) setBusy(node, false);
  }

  function setBusy(node, busy) {
    clearTimeout(node.busyTimer);
    node.classList.toggle('busy', busy);
    for (const b of node.querySelectorAll('.feed-actions button')) b.disabled = busy;
    // An action that changed nothing brings no refresh: the buttons come back.
    if (busy) node.busyTimer = setTimeout(() => setBusy(node, false), 5000);
  }

  function openEdit(node) {
    let form = node.querySelector('.feed-edit');
    if (!form) {
      form = editForm();
      node.querySelector('.feed-body').append(form);
    }
    form.elements.pseudo.value = node.post.pseudo || '';
    form.elements.message.value = node.post.message || '';
    form.elements.message.focus();
  }

  function closeEdit(node) {
    const form = node.querySelector('.feed-edit');
    if (form) form.remove();
  }

  function setOnScreen(node, on) { node.querySelector('.on-screen').hidden = !on; node.classList.toggle('on-screen-now', on); }

  // The guests' hearts counted for the post since the server started.
  function setReactions(node, total) {
    const chip = node.querySelector('.chip.reactions');
    const n = Number(total) || 0;
    chip.hidden = n <= 0;
    const text = '\u2665 ' + n;
    if (chip.textContent !== text) chip.textContent = text;
  }

  O.admin.cards = { build, update, setBusy, openEdit, closeEdit, setOnScreen, setReactions };
})(window.Ombrix);
