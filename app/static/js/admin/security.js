// Devices and words: the connected devices as the hub lists them
// (admin_clients_list, one entry per address), the banned devices
// (admin_banned_macs_list), ban and unban, and the banned-word list. A venue
// may list thousands of devices: both lists render only their visible rows,
// and the filter works on the data, not on the page.
(function (O) {
  'use strict';
  const { el } = O.app.utils;
  const { api, emit, clock, coalesce, VirtualList } = O.admin.helpers;

  const ROW = 52;  // pixels: a finger's height on a tablet
  let clients = [];
  let banned = new Set();
  let filter = '';
  let devices = null;
  let bannedList = null;

  function matches(c) {
    if (!filter) return true;
    return [c.pseudo, c.ip, c.mac].some((v) => v && String(v).toLowerCase().includes(filter));
  }

  function showDevices() {
    const shown = filter ? clients.filter(matches) : clients;
    devices.setItems(shown);
    document.getElementById('devices-count').textContent =
      filter ? shown.length + ' / ' + clients.length : String(clients.length);
  }

  function showBanned() {
    const macs = Array.from(banned).sort();
    bannedList.setItems(macs);
    document.getElementById('banned-count').textContent = String(macs.length);
    devices.redraw();
  }

  function deviceRow() {
    return el('div', { class: 'device-row', role: 'listitem' },
      el('span', { class: 'device-name' }),
      el('span', { class: 'device-meta' }),
      el('button', { type: 'button', class: 'btn btn-small', 'data-role': 'ban' }));
  }

  function fillDevice(row, c) {
    row.dataset.sid = c.sid;
    row.children[0].textContent = c.pseudo || 'Visiteur';
    row.children[1].textContent = [c.ip, c.mac || 'sans identifiant', 'depuis ' + clock(c.connected_at)].join(' · ');
    row.children[1].title = c.mac || '';
    const button = row.children[2];
    const isBanned = c.mac && banned.has(c.mac);
    button.dataset.mac = c.mac || '';
    button.disabled = !c.mac || isBanned;
    button.textContent = isBanned ? 'Banni' : 'Bannir';
    button.className = 'btn btn-small ' + (isBanned ? 'btn-ghost' : '');
  }

  function bannedRow() {
    return el('div', { class: 'device-row', role: 'listitem' },
      el('span', { class: 'device-name' }),
      el('button', { type: 'button', class: 'btn btn-small btn-secondary', 'data-role': 'unban', text: 'Débannir' }));
  }

  function fillBanned(row, mac) {
    row.children[0].textContent = mac;
    row.children[1].dataset.mac = mac;
  }

  function startDevices() {
    devices = new VirtualList(document.getElementById('devices-list'), { rowHeight: ROW, create: deviceRow, fill: fillDevice });
    bannedList = new VirtualList(document.getElementById('banned-list'), { rowHeight: ROW, create: bannedRow, fill: fillBanned });
    O.admin.security.devices = devices;

    let typing = 0;
    document.getElementById('devices-filter').addEventListener('input', (ev) => {
      clearTimeout(typing);
      typing = setTimeout(() => { filter = ev.target.value.trim().toLowerCase(); showDevices(); }, 120);
    });
    document.getElementById('devices-list').addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-role=ban]');
      if (!button || !button.dataset.mac) return;
      const row = button.closest('.device-row');
      const name = row.children[0].textContent;
      if (!window.confirm('Bannir l\u2019appareil de « ' + name + ' » ? Il est déconnecté tout de suite et ne pourra plus revenir.')) return;
      banned.add(button.dataset.mac);
      emit('admin_ban_mac', { mac: button.dataset.mac });
      showBanned();
    });
    document.getElementById('banned-list').addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-role=unban]');
      if (!button || !button.dataset.mac) return;
      banned.delete(button.dataset.mac);
      emit('admin_unban_mac', { mac: button.dataset.mac });
      showBanned();
    });

    const socket = O.admin.socket;
    if (!socket) return;
    socket.on('admin_clients_list', (p) => {
      clients = Array.isArray(p && p.clients) ? p.clients : [];
      showDevices();
    });
    socket.on('admin_banned_macs_list', (p) => {
      banned = new Set(Array.isArray(p && p.macs) ? p.macs : []);
      showBanned();
    });
    const ask = () => { emit('admin_get_clients'); emit('admin_get_banned_macs'); };
    O.admin.onReconnect(ask);
    ask();
  }

  // ---- banned words

  function startWords() {
    const list = document.getElementById('word-list');
    const load = coalesce(async () => {
      const words = await api('/api/v1/admin/banned-words');
      const shown = Array.isArray(words) ? words.filter((w) => typeof w === 'string') : [];
      list.textContent = '';
      for (const w of shown) {
        list.append(el('li', { class: 'chip word' }, el('span', { text: w }),
          el('button', { type: 'button', class: 'chip-remove', 'data-word': w, 'aria-label': 'Retirer ' + w, title: 'Retirer' },
            el('i', { class: 'fa-solid fa-xmark', 'aria-hidden': 'true' }))));
      }
      document.getElementById('words-count').textContent = String(shown.length);
    }, 200);
    document.getElementById('word-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const input = document.getElementById('word-input');
      const word = input.value.trim();
      if (!word) return;
      emit('admin_add_banned_word', { word });
      input.value = '';
    });
    list.addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-word]');
      if (button) emit('admin_remove_banned_word', { word: button.dataset.word });
    });
    if (O.admin.socket) O.admin.socket.on('banned_words_changed', load);
    load();
  }

  function start() {
    if (!document.getElementById('devices-panel')) return;
    startDevices();
    startWords();
  }

  O.admin.security = { start };
  O.app.onReady(start);
})(window.Ombrix);
