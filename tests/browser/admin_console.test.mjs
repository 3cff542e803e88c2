// The organiser's console in a real headless Chromium, beside the guest page
// and the display page of the same server: a guest's post reaches the
// pending list without a reload, the organiser approves it and the display
// shows it; forcing another post and an organiser message reach the display
// at once; the playlist is reordered by dragging (mouse and touch); and the
// console refreshes itself after its connection drops.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer, launchBrowser, pngBytes, post, setSetting, sql } from './server.mjs';
import { artifactPath } from './artifacts.mjs';

let server;
let browser;
let consolePage;
let display;
const uploadsFetched = [];

function rows(statement) {
  const script = 'import sqlite3,sys,json\nc=sqlite3.connect(sys.argv[1])\nprint(json.dumps(c.execute(sys.argv[2]).fetchall()))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path.join(server.root, 'ombrix.db'), statement]).toString());
}

function card(list, text) {
  return consolePage.locator(`#${list}-list .feed-card`, { hasText: text });
}

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'browser-test-key' });
  // Slides would change only after an hour: whatever the display shows
  // next in these tests comes from the organiser's action.
  setSetting(server, 'slideshow_interval', '3600');
  browser = await launchBrowser();
  const organiser = await browser.newContext({ viewport: { width: 1366, height: 800 }, hasTouch: true });
  consolePage = await organiser.newPage();
  consolePage.on('request', (r) => { if (/\/(uploads|thumbnails)\//.test(r.url())) uploadsFetched.push(r.url()); });
  await consolePage.goto(server.url + '/login');
  await consolePage.fill('#password', 'organiser-pass');
  await Promise.all([consolePage.waitForURL(/\/admin$/), consolePage.click('button[type=submit]')]);
  await consolePage.waitForSelector('#hub-status[data-state=up]');
  await consolePage.evaluate(() => { window.sameDocument = true; });
  display = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  await display.goto(server.url + '/display');
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a guest post reaches the pending list live, is approved and plays on the display', async () => {
  const guest = await (await browser.newContext({ viewport: { width: 390, height: 780 }, isMobile: true, hasTouch: true })).newPage();
  await guest.goto(server.url + '/');
  await guest.fill('#pseudo', '<img src=x onerror=alert(1)>');
  await guest.fill('#message', 'Vive les mariés !');
  await guest.setInputFiles('#file', { name: 'photo.png', mimeType: 'image/png', buffer: await pngBytes(64, 48, [30, 90, 200]) });
  await guest.tap('#post-submit');
  await guest.waitForSelector('#post-status.ok');

  const pending = card('pending', 'Vive les mariés !');
  await pending.waitFor();
  assert.equal(await pending.locator('.feed-pseudo').textContent(), '<img src=x onerror=alert(1)>');
  assert.equal(await consolePage.locator('.feed-card .feed-head img').count(), 0);
  const [[filename]] = rows("SELECT filename FROM posts WHERE message = 'Vive les mariés !'");
  await consolePage.evaluate(() => { window.keptPicture = document.querySelector('#pending-list .feed-card img'); });

  await pending.locator('[data-action=approve]').click();
  const approved = card('approved', 'Vive les mariés !');
  await approved.waitFor();
  assert.equal(await consolePage.locator('#pending-count').textContent(), '0');
  // the card moved with its picture: the same element, a small copy fetched once
  assert.ok(await consolePage.evaluate(() => document.querySelector('#approved-list .feed-card img') === window.keptPicture));
  // (the screen's preview, once it shows the post, is a larger copy)
  assert.deepEqual(uploadsFetched.filter((u) => u.includes(filename) && !u.includes('/480/')).map((u) => new URL(u).pathname),
    [`/api/v1/thumbnails/240/${filename}`]);

  await display.waitForSelector(`.slide.visible img[src="/api/v1/thumbnails/2560/${filename}"]`);
  assert.equal(await display.textContent('.slide.visible .pseudo'), '<img src=x onerror=alert(1)>');
  // the console says what the display shows
  await consolePage.waitForSelector(`#screen-now img[src="/api/v1/thumbnails/480/${filename}"]`);
  await approved.locator('.chip.on-screen:not([hidden])').waitFor();
  assert.ok(await consolePage.evaluate(() => window.sameDocument));
});

test('forcing a post and an organiser message show on the display at once', async () => {
  await post(server, { pseudo: 'Zoé', message: 'Un texte à forcer' });
  const pending = card('pending', 'Un texte à forcer');
  await pending.locator('[data-action=set_active]').click();
  await display.waitForFunction(() => document.querySelector('.slide.visible .slide-text .message')?.textContent === 'Un texte à forcer');
  await consolePage.waitForSelector('#screen-mode[data-mode=force]');
  await card('approved', 'Un texte à forcer').locator('[data-action=release]').waitFor();

  await consolePage.fill('#broadcast-message', '  Le gâteau arrive !  ');
  await consolePage.click('#broadcast-form button[type=submit]');
  await display.waitForFunction(() => document.querySelector('.slide.visible .slide-text .message')?.textContent === 'Le gâteau arrive !');
  assert.equal(await display.textContent('.slide.visible .slide-text .pseudo'), 'ADMIN');
  assert.equal(await consolePage.inputValue('#broadcast-message'), '');
  // the forced text went back to the playlist
  assert.deepEqual(rows("SELECT status FROM posts WHERE message = 'Un texte à forcer'"), [['approved']]);

  await consolePage.click('#slideshow-resume');
  await consolePage.waitForSelector('#screen-mode[data-mode=slideshow]');
  assert.deepEqual(rows("SELECT value FROM settings WHERE key = 'slideshow_enabled'"), [['true']]);
});

// Drags the handle of the card `from` onto the middle of card `to`.
async function drag(kind, from, to) {
  const a = await from.locator('.drag-handle').boundingBox();
  const b = await to.boundingBox();
  const start = { x: a.x + a.width / 2, y: a.y + a.height / 2 };
  const end = { x: start.x, y: b.y + b.height * 0.25 };
  if (kind === 'mouse') {
    await consolePage.mouse.move(start.x, start.y);
    await consolePage.mouse.down();
    for (let k = 1; k <= 8; k++) await consolePage.mouse.move(start.x, start.y + (end.y - start.y) * k / 8);
    await consolePage.mouse.up();
    return;
  }
  const cdp = await consolePage.context().newCDPSession(consolePage);
  const touch = (type, p) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: p ? [{ x: p.x, y: p.y }] : [] });
  await touch('touchStart', start);
  for (let k = 1; k <= 8; k++) await touch('touchMove', { x: start.x, y: start.y + (end.y - start.y) * k / 8 });
  await touch('touchEnd');
  await cdp.detach();
}

function playlistIds() {
  return rows("SELECT id FROM posts WHERE status IN ('approved', 'active') ORDER BY display_order, id").map((r) => r[0]);
}

// Waits until the console's playlist shows these post ids, in this order.
function consoleShows(ids) {
  return consolePage.waitForFunction((want) => JSON.stringify(Array.from(
    document.querySelectorAll('#approved-list .feed-card'), (c) => Number(c.dataset.id))) === JSON.stringify(want), ids);
}

for (const kind of ['mouse', 'touch']) {
  test(`the playlist is reordered by dragging with a ${kind}`, async () => {
    const ids = playlistIds();
    await consoleShows(ids);
    const last = ids[ids.length - 1];
    await drag(kind, consolePage.locator(`#approved-list .feed-card[data-id="${last}"]`),
      consolePage.locator('#approved-list .feed-card').first());
    const expected = [last, ...ids.slice(0, -1)];
    await consoleShows(expected);
    for (let wait = 0; wait < 50; wait++) {
      if (JSON.stringify(playlistIds()) === JSON.stringify(expected)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail('the new order was not stored');
  });
}

test('edit, reject, restore and delete from the cards', async () => {
  const item = card('approved', 'Un texte à forcer');
  await item.locator('[data-action=edit]').click();
  await item.locator('.feed-edit [name=message]').fill('Texte corrigé');
  await item.locator('.feed-edit button[type=submit]').click();
  await card('approved', 'Texte corrigé').waitFor();

  await card('approved', 'Texte corrigé').locator('[data-action=reject]').click();
  await card('rejected', 'Texte corrigé').locator('[data-action=restore]').click();
  await card('pending', 'Texte corrigé').locator('[data-action=delete]').click();
  await consolePage.waitForFunction(() => !document.body.textContent.includes('Texte corrigé'));
  assert.deepEqual(rows("SELECT id FROM posts WHERE message = 'Texte corrigé'"), []);
});

test('clearing the rejected posts asks first', async () => {
  await post(server, { pseudo: 'R', message: 'à refuser' });
  await card('pending', 'à refuser').locator('[data-action=reject]').click();
  await card('rejected', 'à refuser').waitFor();
  let question = '';
  consolePage.once('dialog', (d) => { question = d.message(); d.dismiss(); });
  await consolePage.click('#clear-rejected');
  assert.match(question, /refusées/);
  assert.equal(await card('rejected', 'à refuser').count(), 1);
  consolePage.once('dialog', (d) => d.accept());
  await consolePage.click('#clear-rejected');
  await consolePage.waitForSelector('#rejected-list:empty');
});

test('"Tout approuver" asks first, then approves the pending list as shown', async () => {
  await post(server, { pseudo: 'A1', message: 'premier à valider' });
  await post(server, { pseudo: 'A2', message: 'second à valider' });
  await card('pending', 'second à valider').waitFor();
  const waiting = await consolePage.locator('#pending-list .feed-card').count();
  let question = '';
  consolePage.once('dialog', (d) => { question = d.message(); d.dismiss(); });
  await consolePage.click('#approve-all');
  assert.equal(question, `Approuver les ${waiting} publications en attente ?`);
  assert.equal(await card('pending', 'premier à valider').count(), 1);
  consolePage.once('dialog', (d) => d.accept());
  await consolePage.click('#approve-all');
  await consolePage.waitForSelector('#pending-list:empty');
  await card('approved', 'second à valider').waitFor();
  assert.ok(await consolePage.$eval('#approve-all', (b) => b.disabled), 'nothing left to approve');
  assert.deepEqual(rows("SELECT status FROM posts WHERE message LIKE '% à valider'"), [['approved'], ['approved']]);
});

test('after its connection drops the console refreshes what changed meanwhile', async () => {
  await server.halt();
  await consolePage.waitForSelector('#hub-status[data-state=down]');
  // changed while the console could not hear of it: no notification will come
  sql(server, "INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)" +
    " VALUES ('Nuit', 'écrit pendant la coupure', 'none', 'text', 'pending', 0, 0, 1.0, '10.0.0.1')");
  await server.start();
  await consolePage.waitForSelector('#hub-status[data-state=up]', { timeout: 20000 });
  await card('pending', 'écrit pendant la coupure').waitFor();
  // the live controls work again over the new connection
  await card('pending', 'écrit pendant la coupure').locator('[data-action=approve]').click();
  await card('approved', 'écrit pendant la coupure').waitFor();
  assert.ok(await consolePage.evaluate(() => window.sameDocument));
});

// Polls the database until `statement` gives `want`.
async function stored(statement, want) {
  for (let wait = 0; wait < 50; wait++) {
    if (JSON.stringify(rows(statement)) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(rows(statement), want);
}

const setting = (key) => `SELECT value FROM settings WHERE key = '${key}'`;

test('settings, switches, banned words and moderation from their panels', async () => {
  await consolePage.fill('#slideshow-interval', '15');
  await consolePage.press('#slideshow-interval', 'Enter');
  await stored(setting('slideshow_interval'), [['15']]);
  await consolePage.waitForFunction(() => document.getElementById('slideshow-status').textContent === 'Réglage enregistré.');
  await consolePage.check('[name=slideshow_shuffle]');
  await stored(setting('slideshow_shuffle'), [['true']]);
  await consolePage.selectOption('#join-qr-mode', 'custom');
  await consolePage.fill('#join-custom-url', 'fete.example');
  await consolePage.press('#join-custom-url', 'Enter');
  await stored(setting('join_custom_url'), [['fete.example']]);
  await consolePage.waitForFunction(() => document.getElementById('join-address').textContent.startsWith('http://fete.example'));
  await consolePage.fill('#broadcast-name-input', 'Régie');
  await consolePage.press('#broadcast-name-input', 'Enter');
  await consolePage.waitForFunction(() => document.getElementById('broadcast-name').textContent === 'Régie');

  await consolePage.check('[data-switch=blindtest_enabled]');
  await stored(setting('blindtest_enabled'), [['true']]);

  await consolePage.click('#video-toggle');
  await stored(setting('video_paused'), [['true']]);
  await consolePage.waitForFunction(() => document.querySelector('#video-toggle span').textContent === 'Reprendre la vidéo');

  await consolePage.fill('#word-input', '  ZuT ');
  await consolePage.click('#word-form button[type=submit]');
  await consolePage.locator('#word-list .chip', { hasText: 'zut' }).waitFor();
  await stored(setting('banned_words'), [['["zut"]']]);
  await consolePage.click('#word-list button[data-word=zut]');
  await consolePage.waitForSelector('#word-list:empty');

  await consolePage.selectOption('#moderation-mode', 'auto');
  await consolePage.fill('[name=text_pending]', '0.5');
  await consolePage.click('#moderation-form button[type=submit]');
  await consolePage.waitForFunction(() => document.getElementById('moderation-status').textContent === 'Modération enregistrée.');
  await stored(setting('moderation_mode'), [['auto']]);
  await stored(setting('moderation_text_pending'), [['0.5']]);
});

test('the console at 1366 px: whole mode names, the saved title confirmed, its own icon', async () => {
  // every mode's name fits its list; the chosen one is explained below it
  for (const mode of ['off', 'log', 'auto']) {
    await consolePage.selectOption('#moderation-mode', mode);
    assert.ok(await consolePage.$eval('#moderation-mode', (s) => s.scrollWidth <= s.clientWidth), mode);
    assert.ok((await consolePage.textContent('#moderation-mode-hint')).endsWith('.'), mode);
  }
  await consolePage.locator('#moderation-panel').screenshot({ path: artifactPath('console-moderation-1366.png') });

  await consolePage.fill('#brand-title', 'Mariage de Léa & Sam');
  await consolePage.click('#brand-title-form button[type=submit]');
  await consolePage.waitForFunction(() => document.getElementById('brand-title-status').textContent === 'Titre enregistré.');
  await stored(setting('client_title'), [['Mariage de Léa & Sam']]);

  const icon = await consolePage.$eval('link[rel=icon]', (l) => l.href);
  const answer = await consolePage.request.get(icon);
  assert.equal(answer.status(), 200);
  assert.equal(answer.headers()['content-type'], 'image/svg+xml');
});
