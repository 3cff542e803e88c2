// The big screen in a real headless Chromium: an approved photo appears at
// the next tick, slides advance after the interval, and guest text is text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, setSetting, post, pngBytes } from './server.mjs';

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
  await page.waitForSelector('.slide.visible img[src^="/uploads/"]', { timeout: 3000 });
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
  await page.waitForSelector('.slide.visible img[src^="/uploads/"]', { timeout: 6000 });
  assert.deepEqual(dialogs, []);
});

test('a browser that blocks sound plays the video muted and says one click gives the sound', async () => {
  const { chromium } = await import('playwright-core');
  const { chromiumPath } = await import('./server.mjs');
  // the browser's own policy: no sound before the page was clicked
  const strict = await chromium.launch({ executablePath: chromiumPath(), headless: true,
    args: ['--disable-gpu', '--no-first-run', '--autoplay-policy=document-user-activation-required'] });
  try {
    const page = await (await strict.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
    await page.goto(server.url + '/display');
    await post(server, { pseudo: 'Vid', message: '', file: { name: 'clip.webm', type: 'video/webm', data: Buffer.from('webm') } });
    await page.waitForSelector('.slide.visible video', { timeout: 5000 });
    await page.waitForSelector('#sound-notice:not([hidden])', { timeout: 5000 });
    assert.equal((await page.textContent('#sound-notice')).trim(), 'Cliquez pour activer le son');
    assert.ok(await page.$eval('.slide.visible video', (v) => v.muted));
    await page.mouse.click(640, 360);
    await page.waitForSelector('#sound-notice[hidden]', { state: 'attached' });
    assert.ok(await page.$eval('.slide.visible video', (v) => !v.muted));
  } finally {
    await strict.close();
  }
});
