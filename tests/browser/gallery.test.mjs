// The guests' gallery on a phone-sized page and the organiser's table cards,
// in a real headless Chromium: the gallery lists approved posts newest first
// as lazy thumbnails, takes a new one without a reload, never lists a
// pending or rejected post and keeps guest text as text; a tap opens the
// original. The table cards print as A4 sheets of four and of eight.
// Screenshots of both go to the test artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, setSetting, post, sql } from './server.mjs';
import { jpegBytes, photo } from './media.mjs';
import { artifactPath } from './artifacts.mjs';

let server;
let browser;
const HOSTILE = '<img src=x onerror=alert(1)>';

before(async () => {
  server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1', ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'k' });
  setSetting(server, 'moderation_mode', 'auto');
  setSetting(server, 'moderation_auto_approve_safe', 'true');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the gallery lists approved posts only, newest first, live, as lazy thumbnails', async () => {
  const colours = [[40, 90, 200], [30, 150, 120], [120, 60, 180], [40, 160, 200]];
  for (let i = 0; i < colours.length; i++) {
    const data = jpegBytes({ width: 1600, height: i % 2 ? 1200 : 2000, rgb: colours[i], label: 'galerie ' + i });
    assert.deepEqual(await post(server, { pseudo: 'Invité ' + i, message: 'photo ' + i, file: photo(`g${i}.jpg`, data) }), { status: 'ok' });
  }
  assert.deepEqual(await post(server, { pseudo: HOSTILE, message: 'Bravo ' + HOSTILE }), { status: 'ok' });
  assert.deepEqual(await post(server, { pseudo: 'Caché', message: 'EN ATTENTE' }), { status: 'ok' });
  assert.deepEqual(await post(server, { pseudo: 'Refusé', message: 'REFUSÉ' }), { status: 'ok' });
  sql(server, "UPDATE posts SET status = 'pending' WHERE message = 'EN ATTENTE'");
  sql(server, "UPDATE posts SET status = 'rejected' WHERE message = 'REFUSÉ'");

  const phone = await (await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 })).newPage();
  const dialogs = [];
  phone.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await phone.goto(server.url + '/');
  await Promise.all([phone.waitForURL(/\/galerie$/), phone.tap('a[href="/galerie"]')]);
  await phone.waitForFunction(() => document.querySelectorAll('.gallery-tile').length === 5);
  await phone.evaluate(() => { window.sameDocument = true; });
  const order = await phone.$$eval('.gallery-tile', (ts) => ts.map((t) => t.querySelector('.pseudo').textContent));
  assert.deepEqual(order, [HOSTILE, 'Invité 3', 'Invité 2', 'Invité 1', 'Invité 0']);
  assert.equal(await phone.textContent('.gallery-tile.is-text .gallery-message'), 'Bravo ' + HOSTILE);
  const imgs = await phone.$$eval('.gallery-thumb', (is) => is.map((i) => [i.getAttribute('src'), i.loading]));
  assert.equal(imgs.length, 4);
  for (const [src, loading] of imgs) {
    assert.match(src, /^\/api\/v1\/thumbnails\/480\//);
    assert.equal(loading, 'lazy');
  }

  // a new approved post comes in at the top, without a reload
  const data = jpegBytes({ width: 1200, height: 900, rgb: [90, 40, 200], label: 'nouvelle' });
  assert.deepEqual(await post(server, { pseudo: 'Dernière', message: 'tout juste', file: photo('last.jpg', data) }), { status: 'ok' });
  await phone.waitForFunction(() => document.querySelector('.gallery-tile .pseudo')?.textContent === 'Dernière', null, { timeout: 4000 });
  assert.ok(await phone.evaluate(() => window.sameDocument));
  // and a post waiting for the organiser never shows, after any change
  assert.deepEqual(await post(server, { pseudo: 'Encore caché', message: 'EN ATTENTE 2' }), { status: 'ok' });
  sql(server, "UPDATE posts SET status = 'pending' WHERE message = 'EN ATTENTE 2'");
  await phone.waitForTimeout(1500);
  const text = await phone.textContent('#gallery');
  for (const hidden of ['EN ATTENTE', 'REFUSÉ', 'Caché', 'Refusé']) assert.ok(!text.includes(hidden), hidden);
  assert.ok(!/modér|attente|refus/i.test(await phone.textContent('main')));
  const listing = await (await fetch(server.url + '/api/v1/gallery')).json();
  assert.ok(listing.posts.every((p) => !('status' in p) && !('ip' in p) && !('mac' in p)));
  await phone.waitForTimeout(500);
  await phone.screenshot({ path: artifactPath('gallery-phone.png') });

  // a tap opens the original
  await phone.tap('.gallery-tile:has(.gallery-thumb)');
  await phone.waitForSelector('#viewer:not([hidden]) .viewer-body img[src^="/uploads/"]');
  await phone.tap('#viewer-close');
  assert.ok(await phone.locator('#viewer').isHidden());
  assert.equal(await phone.locator('img[src="x"]').count(), 0);
  assert.deepEqual(dialogs, []);
  await phone.context().close();
});

test('table cards: A4 sheets of four and of eight with the join QR code, label and instructions', async () => {
  setSetting(server, 'join_label', 'Mariage de Léa & Tom');
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  await page.goto(server.url + '/login?next=/admin/cartes');
  await page.fill('#password', 'organiser-pass');
  await Promise.all([page.waitForURL(/\/admin/), page.click('button[type=submit]')]);
  await page.goto(server.url + '/admin/cartes');
  await page.waitForSelector('.sheet.per-4 .table-card');
  assert.equal(await page.locator('.sheet .table-card').count(), 4);
  await page.waitForFunction(() => [...document.querySelectorAll('.table-card-qr')].every((i) => i.complete && i.naturalWidth > 0));
  assert.equal(await page.textContent('.table-card .table-card-label'), 'Mariage de Léa & Tom');
  assert.match(await page.textContent('.table-card .table-card-instructions'), /Scannez le QR code/);
  await page.locator('.sheet').first().screenshot({ path: artifactPath('table-cards-4.png') });

  await page.check('input[name=per_sheet][value="8"]');
  await page.fill('#cards-sheets', '2');
  await page.waitForFunction(() => document.querySelectorAll('.sheet.per-8').length === 2);
  assert.equal(await page.locator('.table-card').count(), 16);
  await page.waitForFunction(() => [...document.querySelectorAll('.table-card-qr')].every((i) => i.complete && i.naturalWidth > 0));
  await page.locator('.sheet').first().screenshot({ path: artifactPath('table-cards-8.png') });

  // printed: the options go, each sheet is one A4 page
  await page.emulateMedia({ media: 'print' });
  assert.ok(await page.locator('#cards-options').isHidden());
  const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  const pages = (pdf.toString('latin1').match(/\/Type\s*\/Page[^s]/g) || []).length;
  assert.equal(pages, 2);
  const box = pdf.toString('latin1').match(/\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/);
  assert.ok(box && Math.abs(Number(box[1]) - 595.92) < 2 && Math.abs(Number(box[2]) - 842.88) < 2, String(box));
  await page.context().close();
});
