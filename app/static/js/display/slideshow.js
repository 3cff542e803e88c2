// The big screen's slideshow: renders what the server's clock decides
// (display_tick) from the playlist it sends (display_playlist). Guest text is
// always set as text. Videos and pictures of the coming slides are loaded
// ahead, so that a slide change is instant. In the mosaic layout the same
// ticks and playlist are drawn by mosaic.js instead of one slide at a time;
// the effects (effects.js) follow the organiser's settings.
(function (O) {
  'use strict';
  const { el, uploadUrl, systemUrl, thumbUrl, fetchJson } = O.app.utils;

  const VIDEO_EXT = /\.(mp4|webm|mov|m4v)$/i;
  const effects = O.display.effects;
  const state = {
    playlist: [],
    settings: {},
    currentId: null,     // the post on screen, in either layout
    shownKey: null,      // what the slide layer shows now
    videoPaused: false,
    preloaded: new Map(),  // file name -> <img> or <video>
  };
  let layer, screensaver, brandTitle;

  function isVideo(post) { return String(post.filetype || '').toLowerCase() === 'video'; }
  // A photo is shown from its screen-sized copy (the server gives the file
  // itself when it is no larger); a video, and a GIF for its animation, as stored.
  function mediaUrl(post) {
    if (isVideo(post) || /\.gif$/i.test(post.filename || '')) return uploadUrl(post.filename);
    return thumbUrl(post.filename, 2560);
  }
  function mediaKey(post) { return post ? post.id + ':' + post.filename + ':' + (post.message || '') + ':' + post.pseudo : null; }
  // A change of an effect draws the slide again.
  function slideKey(post) {
    const fx = effects.flags(state.settings);
    return mediaKey(post) + ':' + [fx.panZoom, fx.blur, fx.textCards].join('');
  }

  function makeVideo(src) {
    const v = el('video', { src, preload: 'auto', playsinline: true });
    v.playsInline = true;
    return v;
  }

  // A slide's picture is drawn whole or not at all: its decoding never holds
  // up a frame of the page.
  function makeImage(src) {
    return el('img', { src, alt: '', decoding: 'async' });
  }

  // Keeps the media of the next few playlist items loaded (pictures decoded).
  function preload(aroundIndex) {
    const wanted = new Set();
    if (effects.flags(state.settings).mosaic) {  // the mosaic loads its own thumbnails
      state.preloaded.clear();
      return;
    }
    const n = state.playlist.length;
    for (let k = 0; k < Math.min(n, 4); k++) {
      const post = state.playlist[(aroundIndex + k) % n];
      if (!post || post.filename === 'none' || post.filetype === 'text') continue;
      wanted.add(post.filename);
      if (state.preloaded.has(post.filename)) continue;
      const src = mediaUrl(post);
      const node = isVideo(post) ? makeVideo(src) : makeImage(src);
      if (isVideo(post)) node.load();
      else node.decode().catch(() => {});  // decoded off the page's thread, before it shows
      state.preloaded.set(post.filename, node);
    }
    for (const [name, node] of state.preloaded) {
      if (!wanted.has(name) && !node.isConnected) state.preloaded.delete(name);
    }
  }

  function takeMedia(post) {
    const cached = state.preloaded.get(post.filename);
    if (cached && !cached.isConnected) {
      state.preloaded.delete(post.filename);
      // a copy still being made when it was asked for is asked again on the page
      if (!(cached instanceof HTMLImageElement && cached.complete && !cached.naturalWidth)) return cached;
    }
    const src = mediaUrl(post);
    return isVideo(post) ? makeVideo(src) : makeImage(src);
  }

  function playVideo(video, fromSeconds) {
    if (fromSeconds > 0.5 && Math.abs((video.currentTime || 0) - fromSeconds) > 1) {
      try { video.currentTime = fromSeconds; } catch (e) { /* not seekable yet */ }
    }
    if (state.videoPaused) { video.pause(); return; }
    // A kiosk plays with sound when the browser lets it; otherwise muted, and
    // the screen says that one click gives the sound (for this video and the
    // next ones: the browser then lets the page play sound).
    video.muted = false;
    const p = video.play();
    if (p && p.catch) {
      p.catch((err) => {
        if (!err || err.name !== 'NotAllowedError') return;  // a video that cannot play says nothing of sound
        video.muted = true;
        video.play().catch(() => {});
        soundNotice(video);
      });
    }
  }

  let silenced = null;  // the video playing muted until someone clicks
  function soundNotice(video) {
    const notice = document.getElementById('sound-notice');
    if (!notice) return;
    const waiting = silenced !== null;
    silenced = video;
    notice.hidden = false;
    if (waiting) return;
    const allow = () => {
      notice.hidden = true;
      document.removeEventListener('pointerdown', allow, true);
      document.removeEventListener('keydown', allow, true);
      const v = silenced;
      silenced = null;
      if (v && v.isConnected) {
        v.muted = false;
        v.play().catch(() => {});
      }
    };
    document.addEventListener('pointerdown', allow, true);
    document.addEventListener('keydown', allow, true);
  }

  function buildSlide(post) {
    const slide = el('div', { class: 'slide' });
    const fx = effects.flags(state.settings);
    if (post.filetype === 'text' || post.filename === 'none') {
      if (fx.textCards) slide.append(effects.textCard(post));
      else {
        slide.append(el('div', { class: 'slide-text fit-box' },
          el('div', { class: 'message fit-text', text: post.message || '' }),
          el('div', { class: 'pseudo', text: post.pseudo || '' })));
      }
      return slide;
    }
    const media = takeMedia(post);
    slide.append(media);
    if (!isVideo(post)) {
      if (fx.panZoom) effects.panZoom(media, effects.slideSeconds(state.settings));
      if (fx.blur) effects.portraitBackdrop(slide, media, post);
    }
    if ((post.message && post.message.trim()) || post.pseudo) {
      slide.append(el('div', { class: 'slide-caption fit-box fit-text' },
        el('span', { class: 'pseudo', text: post.pseudo || '' }),
        el('span', { class: 'message', text: post.message || '' })));
    }
    return slide;
  }

  function showSlide(post, elapsed) {
    const key = slideKey(post);
    const current = layer.lastElementChild;  // shown, or about to be once decoded
    if (key === state.shownKey && current && !current.classList.contains('leaving')) {
      const v = current.querySelector('video');
      if (v) {
        if (state.videoPaused) v.pause();
        else if (v.paused) playVideo(v, elapsed);
      }
      return;
    }
    state.shownKey = key;
    const slide = buildSlide(post);
    slide.dataset.postId = String(post.id);
    layer.append(slide);
    effects.fitAll(slide);
    const v = slide.querySelector('video');
    if (v) playVideo(v, elapsed);
    // Once its picture is decoded, the slide fades in over the previous one,
    // which stays beneath it until then and goes after (unless a newer slide
    // or the screensaver took its turn meanwhile).
    const picture = slide.querySelector('img:not(.photo-backdrop)');
    const ready = picture ? picture.decode().catch(() => {}) : Promise.resolve();
    ready.then(() => requestAnimationFrame(() => {
      if (slide !== layer.lastElementChild || slide.classList.contains('leaving')) return;
      slide.classList.add('visible');
      for (const old of layer.querySelectorAll('.slide')) {
        if (old !== slide) leave(old);
      }
      screensaver.classList.add('hidden');
    }));
  }

  // A slide that is no longer shown goes once what replaces it (a slide, the
  // screensaver, the mosaic) has faded in over it.
  function leave(old) {
    if (old.classList.contains('leaving')) return;
    old.classList.remove('visible');
    old.classList.add('leaving');
    const ov = old.querySelector('video');
    if (ov) ov.pause();
    setTimeout(() => old.remove(), 700);
  }

  function clearSlides() {
    state.shownKey = null;
    for (const old of layer.querySelectorAll('.slide')) leave(old);
  }

  function showScreensaver(settings) {
    clearSlides();
    state.currentId = null;
    if (O.display.mosaic) O.display.mosaic.hide();
    const media = settings.screensaver_media;
    const logo = settings.client_logo;
    const title = settings.client_title !== null && settings.client_title !== undefined ? settings.client_title : brandTitle;
    const key = 'saver:' + (media || '') + ':' + (logo || '') + ':' + title;
    if (screensaver.dataset.key !== key) {
      screensaver.dataset.key = key;
      screensaver.textContent = '';
      if (media) {
        const src = systemUrl(media);
        const node = VIDEO_EXT.test(media)
          ? el('video', { class: 'screensaver-media', src, autoplay: true, loop: true, muted: true, playsinline: true })
          : el('img', { class: 'screensaver-media', src, alt: '' });
        if (node.tagName === 'VIDEO') { node.muted = true; node.play().catch(() => {}); }
        screensaver.append(node);
      } else {
        if (logo) screensaver.append(el('img', { class: 'screensaver-logo', src: systemUrl(logo), alt: '' }));
        screensaver.append(el('div', { class: 'screensaver-title', text: title || '' }));
      }
    }
    screensaver.classList.remove('hidden');
  }

  function onTick(tick) {
    if (!tick || typeof tick !== 'object') return;
    if (O.display.banner) O.display.banner.onTick(tick);
    const settings = tick.settings || {};
    if (tick.mode === 'screensaver' || !tick.item) {
      showScreensaver(settings);
      return;
    }
    state.currentId = tick.item.id;
    if (effects.flags(state.settings).mosaic && O.display.mosaic) {
      clearSlides();
      screensaver.classList.add('hidden');
      O.display.mosaic.show(tick.item, Number(tick.elapsed_in_slide) || 0);
      return;
    }
    if (O.display.mosaic) O.display.mosaic.hide();
    showSlide(tick.item, Number(tick.elapsed_in_slide) || 0);
    const idx = state.playlist.findIndex((p) => p.id === tick.item.id);
    preload(idx >= 0 ? idx + 1 : 0);
  }

  function applySettings(settings) {
    state.settings = settings || {};
    state.videoPaused = state.settings.video_paused === 'true';
    for (const v of document.querySelectorAll('.slide.visible video, .mosaic-big .tile-face.in video')) {
      if (state.videoPaused) v.pause(); else playVideo(v, 0);
    }
    O.display.join && O.display.join.refresh(state.settings);
  }

  function onPlaylist(record) {
    if (!record || typeof record !== 'object') return;
    state.playlist = Array.isArray(record.playlist) ? record.playlist : [];
    applySettings(record.settings);
    if (O.display.banner) O.display.banner.refresh(state.settings, record.server_ts);
    if (O.display.mosaic) O.display.mosaic.setPlaylist(state.playlist, state.settings);
    preload(0);
  }

  async function onSlideControl() {
    try {
      const snap = await fetchJson('/api/v1/display/current');
      applySettings(snap.settings);
    } catch (e) { /* the next playlist brings the settings anyway */ }
  }

  function start(socket) {
    layer = document.getElementById('slide-layer');
    screensaver = document.getElementById('screensaver');
    const titleNode = screensaver.querySelector('.screensaver-title');
    brandTitle = titleNode ? titleNode.textContent : '';
    // The clock sends the playlist only when it changes: a page opened in
    // between starts from the current one (the layout and effects are in
    // its settings), unless the clock's comes first.
    let fromClock = false;
    socket.on('display_playlist', (record) => { fromClock = true; onPlaylist(record); });
    fetchJson('/api/v1/display/current').then((snap) => { if (!fromClock) onPlaylist(snap); }).catch(() => {});
    socket.on('display_tick', onTick);
    socket.on('slide_control', onSlideControl);
  }

  O.display.slideshow = { start, state, playVideo, makeVideo };
})(window.Ombrix);
