// Small tools of the organiser's console: its REST calls (an expired session
// sends the organiser back to the login page), sending hub events, refreshes
// that coalesce, a list that renders only its visible rows, drag-and-drop
// sorting for mouse, pen and touch, and media that load once on screen.
(function (O) {
  'use strict';
  const { el, fetchJson } = O.app.utils;

  async function api(url, options) {
    try {
      return await fetchJson(url, options);
    } catch (e) {
      if (e.status === 401) window.location.assign('/login');
      throw e;
    }
  }

  function emit(name, payload) {
    const socket = O.admin.socket;
    if (socket) socket.emit(name, payload);
  }

  function say(node, text, kind) {
    if (!node) return;
    node.textContent = text || '';
    node.className = 'status-line' + (kind ? ' ' + kind : '');
  }

  // "21:04" for Unix seconds (one formatter: making one per call costs more
  // than a whole row of the devices list).
  const hourMinute = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
  function clock(seconds) {
    return seconds ? hourMinute.format(new Date(seconds * 1000)) : '';
  }

  // A refresh that runs `job` (async) at most once at a time and at most once
  // per `gap` milliseconds: calls that come meanwhile give one more run.
  function coalesce(job, gap) {
    let running = false;
    let again = false;
    let last = 0;
    async function run() {
      if (running) { again = true; return; }
      running = true;
      const wait = last + (gap || 0) - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      try {
        again = false;
        last = Date.now();
        await job();
      } catch (e) {
        console.error(e);
      } finally {
        running = false;
        if (again) run();
      }
    }
    return run;
  }

  // Videos get their source once they come near the screen, so that a long
  // feed does not fetch every video at once (pictures use loading="lazy").
  const videoObserver = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const v = e.target;
      videoObserver.unobserve(v);
      if (v.dataset.src && !v.getAttribute('src')) { v.preload = 'metadata'; v.src = v.dataset.src; }
    }
  }, { rootMargin: '300px' }) : null;

  function lazyVideo(src, attrs) {
    const v = el('video', Object.assign({ 'data-src': src, preload: 'none', muted: true, playsinline: true }, attrs || {}));
    v.muted = true;
    if (videoObserver) videoObserver.observe(v);
    else v.src = src;
    return v;
  }

  // A scrolling list of many rows of one fixed height: only the rows in view
  // (and a few around them) exist, recycled as the list scrolls. `create()`
  // makes an empty row; `fill(row, item)` shows an item in it.
  class VirtualList {
    constructor(viewport, { rowHeight, create, fill, overscan = 8 }) {
      this.viewport = viewport;
      this.rowHeight = rowHeight;
      this.create = create;
      this.fill = fill;
      this.overscan = overscan;
      this.items = [];
      this.rows = [];
      this.frame = 0;
      this.spacer = el('div', { class: 'virtual-spacer' });
      this.empty = el('p', { class: 'file-name virtual-empty', text: viewport.dataset.empty || '' });
      viewport.textContent = '';
      viewport.append(this.spacer, this.empty);
      viewport.addEventListener('scroll', () => this.schedule(), { passive: true });
      if ('ResizeObserver' in window) new ResizeObserver(() => this.schedule()).observe(viewport);
    }

    setItems(items) {
      this.items = items;
      this.spacer.style.height = items.length * this.rowHeight + 'px';
      this.empty.hidden = items.length > 0;
      for (const row of this.rows) row.item = undefined;
      this.schedule();
    }

    // Rows show their items again (a change that the items do not carry).
    redraw() {
      for (const row of this.rows) row.item = undefined;
      this.schedule();
    }

    schedule() {
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => { this.frame = 0; this.render(); });
    }

    render() {
      const h = this.rowHeight;
      const height = this.viewport.clientHeight || 600;
      const top = this.viewport.scrollTop;
      const first = Math.max(0, Math.floor(top / h) - this.overscan);
      const last = Math.min(this.items.length, Math.ceil((top + height) / h) + this.overscan);
      const needed = Math.max(0, last - first);
      while (this.rows.length < needed) {
        const node = this.create();
        node.classList.add('virtual-row');
        node.style.height = h + 'px';
        this.spacer.append(node);
        this.rows.push({ node, item: undefined });
      }
      for (let k = 0; k < this.rows.length; k++) {
        const row = this.rows[k];
        if (k >= needed) { row.node.hidden = true; row.item = undefined; continue; }
        const index = first + k;
        const item = this.items[index];
        row.node.hidden = false;
        row.node.style.transform = 'translateY(' + index * h + 'px)';
        if (row.item !== item) { this.fill(row.node, item); row.item = item; }
      }
    }

    // Rows that exist now (for tests and measures).
    renderedCount() { return this.rows.filter((r) => !r.node.hidden).length; }
  }

  // Drag-and-drop sorting of `container`'s items by their handle, with
  // pointer events (mouse, pen and touch alike); arrow keys on a focused
  // handle move its item by one. `onDrop(ids)` gets the new order of the
  // items' data-id when it changed; `onStart`/`onEnd` frame a drag.
  function makeSortable(container, { handle, item, onDrop, onStart, onEnd }) {
    let drag = null;

    function ids() { return Array.from(container.querySelectorAll(':scope > ' + item), (n) => n.dataset.id); }
    function same(a, b) { return a.length === b.length && a.every((x, i) => x === b[i]); }

    // The item before which the placeholder goes: binary search over the
    // items' middles (they are stacked in one column).
    function targetAt(y) {
      const others = Array.from(container.children).filter((n) => n !== drag.node && n !== drag.placeholder);
      let lo = 0;
      let hi = others.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        const r = others[mid].getBoundingClientRect();
        if (y < r.top + r.height / 2) hi = mid;
        else lo = mid + 1;
      }
      return others[lo] || null;
    }

    function finish(cancelled) {
      const d = drag;
      drag = null;
      d.placeholder.replaceWith(d.node);
      d.node.classList.remove('dragging');
      d.node.style.cssText = '';
      if (d.scroller) clearInterval(d.scroller);
      const order = ids();
      if (onEnd) onEnd();
      if (!cancelled && !same(order, d.before) && onDrop) onDrop(order);
    }

    container.addEventListener('pointerdown', (ev) => {
      const grip = ev.target.closest(handle);
      if (!grip || drag || (ev.pointerType === 'mouse' && ev.button !== 0)) return;
      const node = grip.closest(item);
      if (!node || node.parentNode !== container) return;
      ev.preventDefault();
      grip.setPointerCapture(ev.pointerId);
      const rect = node.getBoundingClientRect();
      const placeholder = el('div', { class: 'sort-placeholder' });
      placeholder.style.height = rect.height + 'px';
      const before = ids();
      node.before(placeholder);
      node.classList.add('dragging');
      Object.assign(node.style, { position: 'fixed', left: rect.left + 'px', top: rect.top + 'px', width: rect.width + 'px', zIndex: 50 });
      drag = { node, placeholder, before, pointerId: ev.pointerId, offsetY: ev.clientY - rect.top, y: ev.clientY, scroller: 0 };
      // Near the window's edges the page scrolls on its own while holding.
      drag.scroller = setInterval(() => {
        if (!drag) return;
        const edge = 70;
        const step = drag.y < edge ? -14 : drag.y > window.innerHeight - edge ? 14 : 0;
        if (step) { window.scrollBy(0, step); move(drag.y); }
      }, 30);
      if (onStart) onStart();
    });

    function move(y) {
      drag.y = y;
      drag.node.style.top = (y - drag.offsetY) + 'px';
      const target = targetAt(y);
      if (target !== drag.placeholder.nextSibling) container.insertBefore(drag.placeholder, target);
    }

    container.addEventListener('pointermove', (ev) => {
      if (drag && ev.pointerId === drag.pointerId) move(ev.clientY);
    });
    container.addEventListener('pointerup', (ev) => { if (drag && ev.pointerId === drag.pointerId) finish(false); });
    container.addEventListener('pointercancel', (ev) => { if (drag && ev.pointerId === drag.pointerId) finish(true); });

    container.addEventListener('keydown', (ev) => {
      const grip = ev.target.closest(handle);
      if (!grip || drag || (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown')) return;
      const node = grip.closest(item);
      const before = ids();
      if (ev.key === 'ArrowUp' && node.previousElementSibling) node.previousElementSibling.before(node);
      else if (ev.key === 'ArrowDown' && node.nextElementSibling) node.nextElementSibling.after(node);
      else return;
      ev.preventDefault();
      grip.focus();
      const order = ids();
      if (!same(order, before) && onDrop) onDrop(order);
    });

    return { dragging: () => drag !== null };
  }

  O.admin.helpers = { api, emit, say, clock, coalesce, lazyVideo, VirtualList, makeSortable };
})(window.Ombrix);
