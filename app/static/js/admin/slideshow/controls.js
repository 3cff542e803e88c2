// What the big screen shows now, from the slideshow's own ticks (the same
// records the display receives), and the controls that act on it at once:
// previous and next slide, pause and resume of video, resuming the
// slideshow after a forced post, and the organiser's message.
(function (O) {
  'use strict';
  const { el, uploadUrl, thumbUrl, fetchJson } = O.app.utils;
  const { emit } = O.admin.helpers;

  const MODES = { slideshow: 'Diaporama', force: 'Forcé', screensaver: 'Écran de veille' };
  let shownKey = null;
  let playlistLength = null;
  let lastTick = null;
  let settings = {};

  function itemKey(tick) {
    const p = tick.item;
    return tick.mode + '|' + (p ? [p.id, p.filename, p.pseudo, p.message].join('|') : '');
  }

  function preview(post) {
    if (!post) return el('p', { class: 'file-name', text: 'Aucune publication : l\u2019écran de veille est affiché.' });
    const box = el('div', { class: 'screen-item' });
    if (post.filetype === 'video' && post.filename !== 'none') {
      box.append(el('video', { src: uploadUrl(post.filename), poster: thumbUrl(post.filename, 480), muted: true,
        playsinline: true, preload: 'none' }));
    } else if (post.filetype !== 'text' && post.filename !== 'none') {
      box.append(el('img', { src: thumbUrl(post.filename, 480), alt: '' }));
    }
    box.append(el('div', { class: 'screen-caption' },
      el('strong', { class: 'feed-pseudo', text: post.pseudo || '' }),
      el('span', { class: 'feed-message', text: post.message || '' })));
    return box;
  }

  // Sets a text only when it differs: ticks come every second.
  function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

  function showTick(tick) {
    lastTick = tick;
    const mode = document.getElementById('screen-mode');
    setText(mode, MODES[tick.mode] || tick.mode);
    if (mode.dataset.mode !== tick.mode) mode.dataset.mode = tick.mode;
    const key = itemKey(tick);
    if (key !== shownKey) {
      shownKey = key;
      const now = document.getElementById('screen-now');
      now.textContent = '';
      now.append(preview(tick.item));
      now.dataset.itemId = tick.current_item_id === null || tick.current_item_id === undefined ? '' : String(tick.current_item_id);
    }
    setText(document.getElementById('screen-position'), tick.mode === 'slideshow' && playlistLength
      ? 'Diapositive ' + (tick.current_index + 1) + ' sur ' + playlistLength : '');
    if (O.admin.feed) O.admin.feed.markOnScreen(tick.current_item_id);
    showResume();
  }

  // Resuming is offered while a post is forced or the slideshow is off.
  function showResume() {
    const off = settings.slideshow_enabled !== undefined && settings.slideshow_enabled !== 'true';
    const hidden = !((lastTick && lastTick.mode === 'force') || off);
    const button = document.getElementById('slideshow-resume');
    if (button.hidden !== hidden) button.hidden = hidden;
  }

  function showVideoState() {
    const paused = settings.video_paused === 'true';
    const button = document.getElementById('video-toggle');
    button.dataset.paused = String(paused);
    button.querySelector('i').className = 'fa-solid ' + (paused ? 'fa-play' : 'fa-pause');
    button.querySelector('span').textContent = paused ? 'Reprendre la vidéo' : 'Pause vidéo';
  }

  function onSettings(map) {
    settings = map;
    const name = document.getElementById('broadcast-name');
    name.textContent = map.admin_broadcast_name !== undefined ? map.admin_broadcast_name : 'ADMIN';
    showVideoState();
    showResume();
  }

  function start() {
    const panel = document.getElementById('screen-panel');
    if (!panel) return;
    document.getElementById('slide-prev').addEventListener('click', () => emit('admin_manual_control', { action: 'prev' }));
    document.getElementById('slide-next').addEventListener('click', () => emit('admin_manual_control', { action: 'next' }));
    document.getElementById('video-toggle').addEventListener('click', (ev) => {
      const paused = ev.currentTarget.dataset.paused === 'true';
      emit('admin_video_control', { action: paused ? 'play' : 'pause' });
    });
    document.getElementById('slideshow-resume').addEventListener('click', () => emit('admin_settings', { slideshow_enabled: true }));

    const form = document.getElementById('broadcast-form');
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const box = document.getElementById('broadcast-message');
      const message = box.value.trim();
      if (!message) { box.focus(); return; }
      // Shown until the slideshow resumes, or for the minutes given; a strip
      // without a length stays the server's few minutes.
      const minutesBox = document.getElementById('broadcast-minutes');
      if (!minutesBox.checkValidity()) { minutesBox.reportValidity(); return; }
      const minutes = minutesBox.value === '' ? null : Number(minutesBox.value);
      emit('admin_broadcast', {
        message,
        minutes,
        banner: document.getElementById('broadcast-banner').checked,
        keep: document.getElementById('broadcast-keep').checked,
      });
      box.value = '';
    });

    const socket = O.admin.socket;
    if (socket) {
      socket.on('display_tick', showTick);
      socket.on('display_playlist', (record) => {
        playlistLength = Array.isArray(record && record.playlist) ? record.playlist.length : null;
        if (lastTick) showTick(lastTick);
      });
    }
    fetchJson('/api/v1/display/current').then((body) => {
      if (playlistLength === null && Array.isArray(body && body.playlist)) playlistLength = body.playlist.length;
    }).catch(() => {});
    if (O.admin.settingsState) O.admin.settingsState.subscribe(onSettings);
  }

  O.admin.controls = { start };
  O.app.onReady(start);
})(window.Ombrix);
