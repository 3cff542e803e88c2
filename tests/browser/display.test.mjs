// The big screen in a real headless Chromium: an approved photo appears at
// the next tick, slides advance after the interval, and guest text is text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, setSetting, post, pngBytes, sql } from './server.mjs';

let server;
let browser;

before(async () => {
  server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1' });
  // safe content is approved by moderation at once
  setSetting(server, 'moderation_mode', 'auto');
  setSetting(server, 'moderation_auto_approve_safe', 'true');
  setSetting(server, 'slideshow_interval', '2');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('an approved photo shows within a second, then slides advance and text stays text', async () => {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.goto(server.url + '/display');
  await page.waitForSelector('#screensaver:not(.hidden)');  // nothing to show yet

  const photo = await pngBytes(64, 48, [30, 90, 200]);
  assert.deepEqual(await post(server, { pseudo: 'Léa', message: 'Coucou', file: { name: 'photo.png', type: 'image/png', data: photo } }),
    { status: 'ok' });
  const shownAt = Date.now();
  await page.waitForSelector('.slide.visible img[src^="/api/v1/thumbnails/2560/"]', { timeout: 3000 });
  const delay = Date.now() - shownAt;
  assert.ok(delay <= 1500, `photo shown ${delay} ms after approval`);
  assert.equal(await page.textContent('.slide.visible .pseudo'), 'Léa');

  const hostile = '<img src=x onerror=alert(1)>';
  assert.deepEqual(await post(server, { pseudo: '<b>x</b>', message: hostile }), { status: 'ok' });
  // the interval is 2 s: the text post comes after the photo's slide
  await page.waitForSelector('.slide.visible .slide-text', { timeout: 6000 });
  assert.equal(await page.textContent('.slide.visible .slide-text .message'), hostile);
  assert.equal(await page.textContent('.slide.visible .slide-text .pseudo'), '<b>x</b>');
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.locator('.slide b').count(), 0);

  // and on to the photo again
  await page.waitForSelector('.slide.visible img[src^="/api/v1/thumbnails/2560/"]', { timeout: 6000 });
  // no larger than the screen's copy: the photo as it is stored
  assert.equal(await page.$eval('.slide.visible img', (img) => img.decode().then(() => img.naturalWidth)), 64);
  assert.deepEqual(dialogs, []);
});

test('a photo larger than the screen is shown from its screen-sized copy, not the original', async () => {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  await page.goto(server.url + '/display');
  const photo = await pngBytes(3000, 1500, [200, 60, 40]);
  assert.deepEqual(await post(server, { pseudo: 'Big', message: '', file: { name: 'big.png', type: 'image/png', data: photo } }),
    { status: 'ok' });
  const shown = page.locator('.slide.visible img[src^="/api/v1/thumbnails/2560/"]');
  await page.waitForFunction(() => [...document.querySelectorAll('.slide.visible img')]
    .some((img) => img.getAttribute('src').startsWith('/api/v1/thumbnails/2560/') && img.naturalWidth > 0 &&
      img.naturalWidth !== 64), null, { timeout: 15000 });
  const sizes = await shown.evaluateAll((imgs) => imgs.map((img) => [img.naturalWidth, img.naturalHeight]));
  assert.ok(sizes.some(([w, h]) => w === 2560 && h === 1280), JSON.stringify(sizes));
  await page.context().close();
});

test('a browser that blocks sound plays the video muted and says one click gives the sound', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  // Headless Chromium plays sound whatever its autoplay policy; a venue's
  // browser refuses it until the page was clicked. That refusal, as browsers
  // give it, until the first click:
  await context.addInitScript(() => {
    const play = HTMLMediaElement.prototype.play;
    let clicked = false;
    document.addEventListener('pointerdown', () => { clicked = true; }, true);
    HTMLMediaElement.prototype.play = function () {
      if (!this.muted && !clicked) return Promise.reject(new DOMException('play() needs a click', 'NotAllowedError'));
      return play.call(this);
    };
  });
  const page = await context.newPage();
  await page.goto(server.url + '/display');
  // a real clip with sound (ffmpeg is among the test dependencies)
  const clip = path.join(os.tmpdir(), `ombrix-sound-${process.pid}.webm`);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=64x64:d=4', '-f', 'lavfi',
    '-i', 'sine=d=4', '-c:v', 'libvpx', '-c:a', 'libvorbis', '-shortest', clip]);
  await post(server, { pseudo: 'Vid', message: '', file: { name: 'clip.webm', type: 'video/webm', data: fs.readFileSync(clip) } });
  fs.rmSync(clip, { force: true });
  // forced on the screen, so that the rotation of the other slides does not decide when it comes
  sql(server, "UPDATE posts SET status = 'active' WHERE pseudo = 'Vid'");
  setSetting(server, 'slideshow_enabled', 'false');
  await page.waitForSelector('.slide.visible video', { timeout: 15000 });
  await page.waitForSelector('#sound-notice:not([hidden])', { timeout: 15000 });
  assert.equal((await page.textContent('#sound-notice')).trim(), 'Cliquez pour activer le son');
  assert.ok(await page.$eval('.slide.visible video', (v) => v.muted));
  await page.mouse.click(640, 360);
  await page.waitForSelector('#sound-notice[hidden]', { state: 'attached' });
  assert.ok(await page.$eval('.slide.visible video', (v) => !v.muted));
  await context.close();
  sql(server, "UPDATE posts SET status = 'approved' WHERE pseudo = 'Vid'");
  setSetting(server, 'slideshow_enabled', 'true');
});

test('the join QR code reads across a room: a fifth of the screen by default, the size the organiser sets, the title beside it', async () => {
  setSetting(server, 'client_title', 'Mariage de Léa');
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await page.goto(server.url + '/display');
  await page.waitForSelector('#join:not([hidden])');
  await page.waitForFunction(() => document.getElementById('join-qr').complete);
  const box = async () => page.$eval('#join-qr', (n) => n.getBoundingClientRect().width);
  assert.ok(Math.abs(await box() - 216) <= 2, `QR ${await box()} px wide`);
  assert.equal(await page.textContent('#join-label'), 'Mariage de Léa');
  const urlPx = await page.$eval('#join-url', (n) => parseFloat(getComputedStyle(n).fontSize));
  assert.ok(urlPx >= 22, `address in ${urlPx} px`);
  await page.screenshot({ path: (await import('./artifacts.mjs')).artifactPath('display-qr-1080.png') });

  setSetting(server, 'display_qr_size', '30');
  await page.waitForFunction(() => Math.abs(document.getElementById('join-qr').getBoundingClientRect().width - 324) <= 2,
    null, { timeout: 5000 });
  setSetting(server, 'display_qr_size', '20');
  setSetting(server, 'client_title', '');
});
