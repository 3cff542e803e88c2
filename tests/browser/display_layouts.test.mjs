// The big screen's layouts in a real headless Chromium at 1920 x 1080: the
// mosaic takes new approved posts without a reload, a portrait photo is
// drawn over a blurred copy of itself, text posts are cards and guest text
// stays text; a guest's heart reaches the display within a second and the
// console counts it. Screenshots of each layout go to the test artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer, launchBrowser, setSetting, post, sql } from './server.mjs';
import { jpegBytes, photo } from './media.mjs';
import { artifactPath } from './artifacts.mjs';

let server;
let browser;
const HOSTILE = '<img src=x onerror=alert(1)>';

function rows(statement) {
  const script = 'import sqlite3,sys,json\nc=sqlite3.connect(sys.argv[1])\nprint(json.dumps(c.execute(sys.argv[2]).fetchall()))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path.join(server.root, 'ombrix.db'), statement]).toString());
}
const idOf = (message) => rows(`SELECT id FROM posts WHERE message = '${message}'`)[0][0];

async function displayPage() {
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss(); });
  await page.goto(server.url + '/display');
  await page.evaluate(() => { window.sameDocument = true; });
  return page;
}

const COLOURS = [[40, 90, 200], [30, 150, 120], [120, 60, 180], [40, 160, 200], [60, 60, 60], [20, 110, 200]];

before(async () => {
  server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1', ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'k' });
  // safe content is approved by moderation at once
  setSetting(server, 'moderation_mode', 'auto');
  setSetting(server, 'moderation_auto_approve_safe', 'true');
  setSetting(server, 'slideshow_interval', '3600');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the mosaic takes new approved posts in place of the oldest, without a reload, as thumbnails', async () => {
  setSetting(server, 'display_layout', 'mosaic');
  for (let i = 0; i < 5; i++) {
    const data = jpegBytes({ width: 1200, height: 800, rgb: COLOURS[i], label: 'photo ' + i });
    assert.deepEqual(await post(server, { pseudo: 'Invité ' + i, message: 'mosaïque ' + i, file: photo(`m${i}.jpg`, data) }),
      { status: 'ok' });
  }
  assert.deepEqual(await post(server, { pseudo: HOSTILE, message: 'Un texte en carte ' + HOSTILE }), { status: 'ok' });
  const display = await displayPage();
  await display.waitForSelector('#mosaic-layer:not([hidden]) .mosaic-big .tile-face.in');
  await display.waitForFunction(() => document.querySelectorAll('.mosaic-small .tile-face.in').length >= 5);
  // every picture of the grid is a small copy
  const sources = await display.$$eval('.mosaic-tile img.tile-media', (imgs) => imgs.map((i) => i.getAttribute('src')));
  assert.ok(sources.length >= 5 && sources.every((s) => s.startsWith('/api/v1/thumbnails/')), sources.join(' '));
  // guest text is text, in a card
  const card = display.locator('.mosaic-tile .text-card', { hasText: 'Un texte en carte' });
  await card.waitFor();
  assert.equal(await card.locator('.pseudo').textContent(), HOSTILE);
  assert.equal(await display.locator('img[src="x"]').count(), 0);

  const data = jpegBytes({ width: 1200, height: 800, rgb: [90, 40, 200], label: 'nouvelle' });
  assert.deepEqual(await post(server, { pseudo: 'Nouveau', message: 'arrivée', file: photo('new.jpg', data) }), { status: 'ok' });
  const id = idOf('arrivée');
  await display.waitForSelector(`.mosaic-small .tile-face.in[data-post-id="${id}"]`, { timeout: 4000 });
  assert.ok(await display.evaluate(() => window.sameDocument));
  await display.waitForTimeout(1000);  // the entrance animation ends
  await display.screenshot({ path: artifactPath('display-mosaic.png') });
  // the QR code has its own place: no tile runs under it
  await display.waitForSelector('#join:not([hidden])');
  const overlaps = await display.evaluate(() => {
    const q = document.getElementById('join').getBoundingClientRect();
    return Array.from(document.querySelectorAll('.mosaic-tile'), (t) => t.getBoundingClientRect())
      .filter((r) => r.left < q.right && q.left < r.right && r.top < q.bottom && q.top < r.bottom).length;
  });
  assert.equal(overlaps, 0, 'tiles under the QR code');
  assert.deepEqual(display.dialogs, []);
  await display.context().close();
});

test('a portrait photo is drawn over a blurred, darkened copy; a text post is a large card', async () => {
  setSetting(server, 'display_layout', 'single');
  setSetting(server, 'display_portrait_blur', 'true');
  setSetting(server, 'display_pan_zoom', 'true');
  setSetting(server, 'display_text_cards', 'true');
  const data = jpegBytes({ width: 900, height: 1350, rgb: [30, 140, 90], label: 'portrait' });
  assert.deepEqual(await post(server, { pseudo: 'Portrait', message: 'debout', file: photo('portrait.jpg', data) }), { status: 'ok' });
  const id = idOf('debout');
  const display = await displayPage();
  // put the portrait on screen, as the organiser's "Afficher" does
  sql(server, "UPDATE posts SET status = 'active' WHERE id = ?", [id]);
  const slide = display.locator('.slide.visible.has-backdrop');
  await slide.waitFor({ timeout: 5000 });
  // the copy is drawn once from the small thumbnail: blurred, darkened, and
  // covering the whole frame (no filter left for the compositor to apply)
  const backdrop = slide.locator('img.photo-backdrop');
  assert.match(await backdrop.getAttribute('data-source'), /^\/api\/v1\/thumbnails\/240\//);
  const drawn = await backdrop.evaluate(async (n) => {
    await n.decode();
    const c = document.createElement('canvas');
    c.width = n.naturalWidth; c.height = n.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(n, 0, 0);
    const px = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
    const r = n.getBoundingClientRect();
    const f = document.getElementById('slide-layer').getBoundingClientRect();  // the screen but the QR code's column
    return { centre: px(c.width >> 1, c.height >> 1), corner: px(1, 1), filter: getComputedStyle(n).filter,
      box: [r.left, r.top, r.width, r.height], frame: [f.left, f.top, f.width, f.height] };
  });
  assert.equal(drawn.filter, 'none');
  assert.deepEqual(drawn.box, drawn.frame);
  // the photo is (30, 140, 90): its copy keeps its colour, darker, to the corners
  for (const [r, g, b] of [drawn.centre, drawn.corner]) {
    assert.ok(g > r && g > b && g >= 35 && g <= 90, `backdrop pixel ${[r, g, b]}`);
  }
  // the photo itself whole (its screen-sized copy), above its blurred copy, slowly moving
  const main = slide.locator('img:not(.photo-backdrop)');
  assert.match(await main.getAttribute('src'), /^\/api\/v1\/thumbnails\/2560\//);
  assert.ok(await main.evaluate((n) => n.classList.contains('pan-zoom') && getComputedStyle(n).animationName === 'pan-zoom'));
  await display.waitForTimeout(800);
  await display.screenshot({ path: artifactPath('display-single-portrait.png') });

  // and a text post as a card
  sql(server, "UPDATE posts SET status = 'approved' WHERE id = ?", [id]);
  const textId = idOf('Un texte en carte ' + HOSTILE);
  sql(server, "UPDATE posts SET status = 'active' WHERE id = ?", [textId]);
  const card = display.locator('.slide.visible .text-card');
  await card.waitFor({ timeout: 5000 });
  assert.equal(await card.locator('.message').textContent(), 'Un texte en carte ' + HOSTILE);
  assert.equal(await card.locator('.pseudo').textContent(), HOSTILE);
  await display.waitForTimeout(800);
  await display.screenshot({ path: artifactPath('display-single-text-card.png') });
  sql(server, "UPDATE posts SET status = 'approved' WHERE id = ?", [textId]);
  assert.deepEqual(display.dialogs, []);
  await display.context().close();
});

test("a guest's heart floats on the display within a second and the console counts it", async () => {
  setSetting(server, 'display_layout', 'single');
  const display = await displayPage();
  await display.waitForSelector('.slide.visible');
  const guest = await (await browser.newContext({ viewport: { width: 390, height: 780 }, isMobile: true, hasTouch: true })).newPage();
  await guest.goto(server.url + '/');
  const heart = guest.locator('#on-screen:not([hidden]) .heart-button');
  await heart.waitFor({ timeout: 5000 });
  const onScreen = await display.evaluate(() => window.Ombrix.display.slideshow.state.currentId);

  const organiser = await (await browser.newContext({ viewport: { width: 1366, height: 800 } })).newPage();
  await organiser.goto(server.url + '/login');
  await organiser.fill('#password', 'organiser-pass');
  await Promise.all([organiser.waitForURL(/\/admin$/), organiser.click('button[type=submit]')]);
  await organiser.waitForSelector('#hub-status[data-state=up]');

  const tapped = Date.now();
  await heart.tap();
  await display.waitForSelector('#hearts-layer .heart', { timeout: 1000 });
  assert.ok(Date.now() - tapped <= 1000, `heart shown ${Date.now() - tapped} ms after the tap`);
  // the phone sees its heart counted, with the post's total
  await guest.waitForFunction(() => document.querySelector('#on-screen .heart-count').textContent === '1');
  await organiser.waitForSelector(`.feed-card[data-id="${onScreen}"] .chip.reactions:not([hidden])`);
  assert.equal(await organiser.textContent(`.feed-card[data-id="${onScreen}"] .chip.reactions`), '\u2665 1');
  // counted on the server too, for a console opened later
  const again = await organiser.evaluate(async () => (await (await fetch('/api/v1/admin/reactions')).json()).reactions);
  assert.deepEqual(again, [{ post_id: onScreen, total: 1 }]);

  // switched off: the guest page offers no heart
  setSetting(server, 'reactions_enabled', 'false');
  await guest.reload();
  await guest.waitForSelector('#post-form');
  assert.equal(await guest.locator('.heart-button').count(), 0);
  setSetting(server, 'reactions_enabled', 'true');
  for (const p of [display, guest, organiser]) await p.context().close();
});

// As long a message as the guest form takes (500), set in every box of the
// big screen that shows a whole message: each is fitted to its box, whole
// (its last character inside the box), at a legible size, and fitted again
// when the screen changes size.
function fill(unit) {  // 500 UTF-16 units, whole characters, the last one not a space
  let text = '';
  for (const c of unit.repeat(Math.ceil(500 / unit.length))) {
    if (text.length + c.length > 499) break;
    text += c;
  }
  return text.padEnd(499, '.') + '!';
}
const LONG_MESSAGES = {
  words: fill('Vive les mariés ! Merci pour cette soirée magnifique, on vous aime fort. '),
  'one long word': 'Félicitations' + 'o'.repeat(487),
  emoji: fill('🎉🥂💍 Bravo '),
  'line breaks': fill('Ligne de vœux numéro sept\n'),
};
const BOXES = [
  // [what, layout, text cards, with a photo, selector of the box of the shown post's text]
  ['text slide', 'single', 'false', false, (id) => `.slide.visible[data-post-id="${id}"] .slide-text`],
  ['text card', 'single', 'true', false, (id) => `.slide.visible[data-post-id="${id}"] .text-card`],
  ['photo caption', 'single', 'true', true, (id) => `.slide.visible[data-post-id="${id}"] .slide-caption`],
  ['large tile card', 'mosaic', 'true', false, (id) => `.mosaic-big .tile-face.in[data-post-id="${id}"] .text-card`],
  ['large tile caption', 'mosaic', 'true', true, (id) => `.mosaic-big .tile-face.in[data-post-id="${id}"] .tile-caption`],
];

function measureFit({ selector, message }) {
  const box = document.querySelector(selector);
  const text = box.querySelector('.message');
  const range = document.createRange();
  range.setStart(text.firstChild, message.length - 1);
  range.setEnd(text.firstChild, message.length);
  const last = Array.from(range.getClientRects()).pop();
  const b = box.getBoundingClientRect();
  const screen = box.closest('#slide-layer, #mosaic-layer').getBoundingClientRect();
  const over = (n) => n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1;
  return {
    text: text.textContent,
    size: parseFloat(getComputedStyle(text).fontSize),
    overflow: over(box) || over(text),
    lastInside: !!last && last.top >= b.top - 1 && last.bottom <= b.bottom + 1 && last.right <= b.right + 1 &&
      b.top >= screen.top - 1 && b.bottom <= screen.bottom + 1,
  };
}

test('a 500-character message shows whole, fitted to its box, in every layout', async () => {
  sql(server, "UPDATE posts SET status = 'approved' WHERE status = 'active'");
  const ids = {};
  const lastId = () => rows('SELECT max(id) FROM posts')[0][0];
  for (const [name, message] of Object.entries(LONG_MESSAGES)) {
    await post(server, { pseudo: 'Invitée au long message', message });
    ids[name] = { text: lastId() };
    const data = jpegBytes({ width: 1200, height: 800, rgb: [60, 90, 140], label: name });
    await post(server, { pseudo: 'Photographe', message, file: photo(`long-${ids[name].text}.jpg`, data) });
    ids[name].photo = lastId();
  }
  // the organiser's message is a text post of its own, forced on screen
  sql(server, "UPDATE posts SET pseudo = 'ADMIN', ip = '127.0.0.1' WHERE id = ?", [ids.words.text]);
  const legible = 0.02 * 1080 - 0.5;
  const display = await displayPage();
  for (const [what, layout, cards, withPhoto, selector] of BOXES) {
    setSetting(server, 'display_layout', layout);
    setSetting(server, 'display_text_cards', cards);
    for (const name of Object.keys(LONG_MESSAGES)) {
      const id = withPhoto ? ids[name].photo : ids[name].text;
      const message = rows(`SELECT message FROM posts WHERE id = ${id}`)[0][0];  // line breaks sent as CR LF
      sql(server, "UPDATE posts SET status = 'approved' WHERE status = 'active'");
      sql(server, "UPDATE posts SET status = 'active' WHERE id = ?", [id]);
      await display.waitForSelector(selector(id), { timeout: 6000 });
      const m = await display.evaluate(measureFit, { selector: selector(id), message });
      const where = `${what}, ${name}`;
      assert.equal(m.text, message, where);
      assert.ok(!m.overflow, `${where}: the text runs out of its box`);
      assert.ok(m.lastInside, `${where}: the end of the message is cut`);
      assert.ok(m.size >= legible, `${where}: ${m.size}px is below the legible size`);
      if (name === 'words') {
        await display.waitForTimeout(900);
        await display.screenshot({ path: artifactPath(`display-long-${what.replace(/ /g, '-')}.png`) });
      }
    }
  }
  // a smaller screen: the large tile's card is fitted again, still whole
  await display.setViewportSize({ width: 1280, height: 720 });
  const id = ids.words.text;
  sql(server, "UPDATE posts SET status = 'approved' WHERE status = 'active'");
  sql(server, "UPDATE posts SET status = 'active' WHERE id = ?", [id]);
  const selector = BOXES[3][4](id);
  await display.waitForSelector(selector, { timeout: 6000 });
  await display.waitForTimeout(300);
  const m = await display.evaluate(measureFit, { selector, message: LONG_MESSAGES.words });
  assert.ok(!m.overflow && m.lastInside, 'after a resize the text runs out of its box');
  assert.ok(m.size >= 0.02 * 720 - 0.5, `${m.size}px after a resize`);
  sql(server, "UPDATE posts SET status = 'approved' WHERE status = 'active'");
  assert.deepEqual(display.dialogs, []);
  await display.context().close();
});
