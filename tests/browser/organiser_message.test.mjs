// The organiser's message in a real headless Chromium at 1920 x 1080, from
// the console's form to the display: forced over the mosaic, whose grid
// stays full, then gone from the screen and the playlist when the slideshow
// resumes; and as a strip along the bottom of the running slideshow, clear
// of the join QR code, until its end. Screenshots go to the test artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, setSetting, post, sql, rows as dbRows } from './server.mjs';
import { jpegBytes, photo } from './media.mjs';
import { artifactPath } from './artifacts.mjs';

let server;
let browser;
let organiser;
let display;
const HOSTILE = '<img src=x onerror=alert(1)>';

const rows = (statement) => dbRows(server, statement);

async function broadcast(message, { banner = false, keep = false, minutes = '' } = {}) {
  await organiser.fill('#broadcast-message', message);
  await organiser.setChecked('#broadcast-banner', banner);
  await organiser.setChecked('#broadcast-keep', keep);
  await organiser.fill('#broadcast-minutes', String(minutes));
  await organiser.click('#broadcast-form button[type=submit]');
}

// The small tiles that show a post (a face fully in, not on its way out).
const fullTiles = () => display.$$eval('.mosaic-small', (tiles) =>
  tiles.filter((t) => t.querySelector('.tile-face.in:not(.leaving)')).length);

before(async () => {
  server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1', ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'k' });
  setSetting(server, 'moderation_mode', 'auto');
  setSetting(server, 'moderation_auto_approve_safe', 'true');
  setSetting(server, 'slideshow_interval', '3600');
  setSetting(server, 'display_layout', 'mosaic');
  for (let i = 0; i < 10; i++) {
    const data = jpegBytes({ width: 600, height: 400, rgb: [30 + 20 * i, 90, 200 - 15 * i], label: 'photo ' + i });
    assert.deepEqual(await post(server, { pseudo: 'Invité ' + i, message: 'photo ' + i, file: photo(`p${i}.jpg`, data) }),
      { status: 'ok' });
  }
  sql(server, "UPDATE posts SET status = 'approved'");  // past the guests' pace limit
  browser = await launchBrowser();
  organiser = await (await browser.newContext({ viewport: { width: 1366, height: 900 } })).newPage();
  await organiser.goto(server.url + '/login');
  await organiser.fill('#password', 'organiser-pass');
  await Promise.all([organiser.waitForURL(/\/admin$/), organiser.click('button[type=submit]')]);
  await organiser.waitForSelector('#hub-status[data-state=up]');
  display = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  display.dialogs = [];
  display.on('dialog', (d) => { display.dialogs.push(d.message()); d.dismiss(); });
  await display.goto(server.url + '/display');
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a message forced over the mosaic keeps the grid full, then leaves when the slideshow resumes', async () => {
  await display.waitForSelector('#mosaic-layer:not([hidden]) .mosaic-big .tile-face.in');
  await display.waitForTimeout(3000);  // the grid's first fill, in turn
  assert.equal(await fullTiles(), 8);

  await broadcast('Le gâteau arrive !');
  const big = display.locator('.mosaic-big .tile-face.in .text-card .message');
  await display.waitForFunction(() =>
    document.querySelector('.mosaic-big .tile-face.in:not(.leaving) .text-card .message')?.textContent === 'Le gâteau arrive !');
  await display.waitForTimeout(1500);  // entrances and exits over
  assert.equal(await fullTiles(), 8);
  assert.equal(await display.locator('.mosaic-small .text-card', { hasText: 'Le gâteau arrive' }).count(), 0);
  await display.screenshot({ path: artifactPath('display-mosaic-message.png') });

  await organiser.click('#slideshow-resume');
  await display.waitForFunction(() =>
    !document.querySelector('.mosaic-big .tile-face.in:not(.leaving) .text-card'), null, { timeout: 5000 });
  assert.deepEqual(rows("SELECT COUNT(*) FROM posts WHERE message = 'Le gâteau arrive !'"), [[0]]);
  await display.waitForTimeout(1500);
  assert.equal(await fullTiles(), 8);
  assert.equal(await big.count(), 0);
  assert.deepEqual(display.dialogs, []);
});

test('a banner runs along the bottom of the slideshow, clear of the QR code, until its end', async () => {
  await broadcast('Photo de groupe ' + HOSTILE, { banner: true, minutes: 1 });
  const strip = display.locator('#banner:not([hidden])');
  await strip.waitFor({ timeout: 5000 });
  assert.equal(await strip.locator('.banner-message').textContent(), 'Photo de groupe ' + HOSTILE);
  assert.equal(await strip.locator('.banner-pseudo').textContent(), 'ADMIN');
  assert.equal(await display.locator('img[src="x"]').count(), 0);
  // no post made, the slideshow goes on beneath
  assert.deepEqual(rows("SELECT COUNT(*) FROM posts WHERE message LIKE 'Photo de groupe%'"), [[0]]);
  assert.equal(await display.locator('#mosaic-layer:not([hidden])').count(), 1);
  await display.waitForSelector('#join:not([hidden])');
  const box = await display.evaluate(() => {
    const b = document.getElementById('banner').getBoundingClientRect();
    const q = document.getElementById('join').getBoundingClientRect();
    return { bottom: b.bottom, height: b.height, right: b.right, qrLeft: q.left };
  });
  assert.equal(box.bottom, 1080);
  assert.ok(box.height > 0 && box.height < 1080 / 4, `strip height ${box.height}`);
  assert.ok(box.right <= box.qrLeft, `strip ${box.right} runs under the QR code at ${box.qrLeft}`);
  await display.waitForTimeout(800);
  await display.screenshot({ path: artifactPath('display-banner.png') });

  // a display opened meanwhile draws it too; past its end it goes from both
  const late = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  await late.goto(server.url + '/display');
  await late.locator('#banner:not([hidden])').waitFor({ timeout: 5000 });
  const banner = JSON.parse(rows("SELECT value FROM settings WHERE key = 'display_banner'")[0][0]);
  banner.until = Date.now() / 1000 + 1;
  await organiser.evaluate((value) => window.Ombrix.admin.helpers.emit('admin_settings', { display_banner: value }),
    JSON.stringify(banner));
  for (const page of [display, late]) await page.waitForSelector('#banner', { state: 'hidden', timeout: 5000 });
  assert.deepEqual(display.dialogs, []);
});
