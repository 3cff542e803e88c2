// The organiser's printed table cards: A4 sheets of four or eight cards,
// each with the QR code of the join address, the join label and one line of
// instructions; the browser's print dialog does the rest (print styles in
// table_cards.css). Every card uses the same QR picture, loaded once.
(function (O) {
  'use strict';
  const { el, fetchJson } = O.app.utils;
  const QR = '/api/v1/admin/join/qr.png';

  function card(label, instructions, address, qrSrc) {
    return el('div', { class: 'table-card' },
      el('img', { class: 'table-card-qr', src: qrSrc, alt: 'QR code' }),
      el('div', { class: 'table-card-label', text: label }),
      el('div', { class: 'table-card-instructions', text: instructions }),
      el('div', { class: 'table-card-address', text: address }));
  }

  function draw(form, address) {
    const box = document.getElementById('sheets');
    const perSheet = form.elements.per_sheet.value === '8' ? 8 : 4;
    const n = Math.max(1, Math.min(50, parseInt(form.elements.sheets.value, 10) || 1));
    const label = box.dataset.label || box.dataset.title || '';
    const instructions = form.elements.instructions.value;
    box.textContent = '';
    for (let s = 0; s < n; s++) {
      const sheet = el('section', { class: 'sheet per-' + perSheet });
      for (let i = 0; i < perSheet; i++) sheet.append(card(label, instructions, address, QR));
      box.append(sheet);
    }
  }

  O.app.onReady(async () => {
    const form = document.getElementById('cards-options');
    if (!form) return;
    let address = '';
    try {
      const info = await fetchJson('/api/v1/display/info');
      address = (info && (info.qr_url || info.client_url)) || '';
    } catch (e) { console.error(e); }
    document.getElementById('cards-address').textContent = address;
    form.addEventListener('input', () => draw(form, address));
    form.addEventListener('submit', (ev) => ev.preventDefault());
    document.getElementById('cards-print').addEventListener('click', () => window.print());
    draw(form, address);
  });
})(window.Ombrix);
