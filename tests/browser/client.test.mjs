// A guest posts a message with a photo from the guest page in a real
// headless Chromium: the progress bar reaches the end and the page confirms,
// saying whether posts wait for the organiser before they show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer, launchBrowser, pngBytes, setSetting } from './server.mjs';
import { artifactPath } from './artifacts.mjs';

let server;
let browser;

before(async () => {
  server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function storedPosts() {
  const script = 'import sqlite3,sys,json\nc=sqlite3.connect(sys.argv[1])\n' +
    'print(json.dumps(c.execute("SELECT pseudo, message, filetype FROM posts").fetchall()))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path.join(server.root, 'ombrix.db')]).toString());
}

const REVIEWED = "Merci ! Votre publication apparaîtra à l'écran après validation par l'organisateur.";

test('post a message with a photo: progress to the end, then the confirmation', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 780 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.goto(server.url + '/');
  await page.fill('#pseudo', 'Camille');
  await page.fill('#message', 'Vive les mariés !');
  const photo = await pngBytes(800, 600, [200, 120, 40]);
  await page.setInputFiles('#file', { name: 'IMG_0042.PNG', mimeType: 'image/png', buffer: photo });
  assert.equal(await page.textContent('#file-name'), 'IMG_0042.PNG');
  await page.tap('#post-submit');
  await page.waitForSelector('#post-status.ok', { timeout: 10000 });
  // moderation is off: every post waits for the organiser
  assert.equal(await page.textContent('#post-status'), REVIEWED);
  assert.equal(await page.evaluate(() => document.querySelector('.progress-bar').style.width), '100%');
  assert.deepEqual(storedPosts(), [['Camille', 'Vive les mariés !', 'image']]);

  // the nickname stays on the phone for the next visit
  await page.reload();
  assert.equal(await page.inputValue('#pseudo'), 'Camille');
  // an empty post is refused on the page, with the server's own rule
  await page.tap('#post-submit');
  await page.waitForSelector('#post-status.error');
});

test('the nickname field counts toward its limit and shows when a pasted name was cut', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.goto(server.url + '/');
  await page.fill('#pseudo', '');
  assert.equal(await page.textContent('#pseudo-count'), '0 / 60');
  await page.type('#pseudo', 'Zoé');
  assert.equal(await page.textContent('#pseudo-count'), '3 / 60');
  // a name pasted beyond the limit is cut by the field, and the count says it is full
  await page.fill('#pseudo', 'Marie-Antoinette de la Grande Famille des Mariés de ce Soir 2027');
  assert.equal((await page.inputValue('#pseudo')).length, 60);
  assert.equal(await page.textContent('#pseudo-count'), '60 / 60');
  assert.ok(await page.$eval('#pseudo-count', (e) => e.classList.contains('full')));
  await page.screenshot({ path: artifactPath('client-pseudo-limit.png') });
  await context.close();
});

test('a HEIC photo is refused on the phone with the formats and how to send one; a refusal shows a failed bar', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.goto(server.url + '/');
  await page.setInputFiles('#file', { name: 'IMG_1234.HEIC', mimeType: 'image/heic', buffer: Buffer.from('ftypheic') });
  const said = await page.textContent('#post-status');
  assert.match(said, /^Format non accepté \(HEIC\)\. Formats acceptés : photos JPEG, PNG ou GIF, vidéos MP4, MOV ou WebM\./);
  assert.match(said, /Le plus compatible/);
  assert.equal(await page.textContent('#file-name'), '');
  assert.equal(await page.evaluate(() => document.getElementById('file').files.length), 0);
  await page.screenshot({ path: artifactPath('client-heic-refused.png') });

  // the server's refusal after a whole upload: the bar stays, red, not a success
  setSetting(server, 'banned_words', '["interdit"]');
  await page.fill('#message', 'un mot interdit');
  await page.setInputFiles('#file', { name: 'photo.png', mimeType: 'image/png', buffer: await pngBytes(64, 64, [9, 9, 9]) });
  await page.tap('#post-submit');
  await page.waitForSelector('#post-status.error');
  assert.equal(await page.textContent('#post-status'), 'Contenu refusé : mot interdit détecté.');
  assert.ok(await page.$eval('#upload-progress', (p) => !p.hidden && p.classList.contains('failed')));
  await page.screenshot({ path: artifactPath('client-refused-bar.png') });
  setSetting(server, 'banned_words', '[]');
  await context.close();
});

test('offline, the page says so and keeps the post; back online, the post leaves by itself', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.goto(server.url + '/');
  assert.ok(await page.$eval('#connection-status', (n) => n.hidden));
  await context.setOffline(true);
  await page.waitForSelector('#connection-status:not([hidden])');
  await page.fill('#pseudo', 'Hors-ligne');
  await page.fill('#message', 'écrit dans le parc');
  await page.tap('#post-submit');
  assert.equal(await page.textContent('#post-status'), 'Pas de connexion : votre publication partira dès le retour du Wi-Fi.');
  await page.screenshot({ path: artifactPath('client-offline.png') });
  assert.equal(storedPosts().filter(([p]) => p === 'Hors-ligne').length, 0);

  await context.setOffline(false);
  await page.waitForSelector('#post-status.ok', { timeout: 10000 });
  assert.ok(await page.$eval('#connection-status', (n) => n.hidden));
  assert.deepEqual(storedPosts().filter(([p]) => p === 'Hors-ligne'), [['Hors-ligne', 'écrit dans le parc', 'text']]);
  await context.close();
});

test('several photos at once: up to ten, each its own post, the message with the first, one progress', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.goto(server.url + '/');
  const photo = await pngBytes(320, 240, [40, 90, 160]);
  const files = (n, prefix) => Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i + 1}.png`, mimeType: 'image/png', buffer: photo }));

  // eleven, one of them HEIC: the HEIC is left out and the first ten are kept
  await page.setInputFiles('#file', [...files(11, 'trop'), { name: 'x.heic', mimeType: 'image/heic', buffer: photo }]);
  assert.match(await page.textContent('#post-status'), /Format non accepté \(HEIC\)/);
  assert.match(await page.textContent('#post-status'), /10 fichiers au plus par envoi/);
  assert.equal(await page.evaluate(() => document.getElementById('file').files.length), 10);

  await page.setInputFiles('#file', files(3, 'discours'));
  assert.equal(await page.textContent('#file-name'), '3 fichiers : discours1.png, discours2.png, discours3.png');
  await page.fill('#pseudo', 'Plusieurs');
  await page.fill('#message', 'le discours');
  const widths = [];
  await page.exposeFunction('recordWidth', (w) => widths.push(w));
  await page.evaluate(() => {
    const bar = document.querySelector('.progress-bar');
    new MutationObserver(() => window.recordWidth(bar.style.width)).observe(bar, { attributes: true });
  });
  await page.tap('#post-submit');
  await page.waitForSelector('#post-status.ok', { timeout: 10000 });
  assert.equal(await page.textContent('#post-status'),
    "Merci ! Vos 3 publications apparaîtront à l'écran après validation par l'organisateur.");
  const numbers = widths.map((w) => parseInt(w, 10)).filter((n) => !Number.isNaN(n));
  assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), 'one bar that only moves forward');
  assert.equal(numbers.at(-1), 100);
  assert.deepEqual(storedPosts().filter(([p]) => p === 'Plusieurs'),
    [['Plusieurs', 'le discours', 'image'], ['Plusieurs', '', 'image'], ['Plusieurs', '', 'image']]);
  await context.close();
});

test('the thanks say that posts may be reviewed when moderation approves safe posts by itself', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 780 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  const send = async (text) => {
    await page.goto(server.url + '/');
    await page.fill('#message', text);
    await page.tap('#post-submit');
    await page.waitForSelector('#post-status.ok', { timeout: 10000 });
    return page.textContent('#post-status');
  };
  setSetting(server, 'moderation_mode', 'auto');
  setSetting(server, 'moderation_auto_approve_safe', 'true');
  assert.equal(await send('Quelle belle fête'),
    "Merci ! Votre publication a bien été envoyée. Elle peut être relue par l'organisateur avant de s'afficher.");
  // the same page for a post that moderation holds: the guest learns nothing more
  assert.equal(await send('Écrivez-moi à camille@example.com'),
    "Merci ! Votre publication a bien été envoyée. Elle peut être relue par l'organisateur avant de s'afficher.");
  setSetting(server, 'moderation_mode', 'log');
  assert.equal(await send('Encore bravo'), REVIEWED);
  setSetting(server, 'moderation_mode', 'off');
  await context.close();
});
