// The console's branding and archive panels in a real headless Chromium:
// a logo with its preview, a restore with its confirmation and progress bar,
// the archive's download with its progress, and a reset whose confirmation
// says the archive is downloaded first and whose download shows its progress.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, pngBytes, sql } from './server.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'browser-test-key' });
  browser = await launchBrowser();
  page = await (await browser.newContext({ acceptDownloads: true })).newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'organiser-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Accepts the next confirmation; resolves with its message.
function acceptNextDialog() {
  return new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
}

test('a guest logo uploaded from the console shows its preview', async () => {
  await page.setInputFiles('#logo-file-client', { name: 'Logo.PNG', mimeType: 'image/png', buffer: await pngBytes(8, 8, [200, 30, 30]) });
  await page.waitForSelector('[data-logo-type=client] img[src^="/system/client_logo.png"]');
  assert.equal(await page.textContent('[data-logo-type=client] [data-role=status]'), 'Fichier enregistré.');
});

test('a restore asks first, then shows its progress and the count', async () => {
  const archive = path.join(server.home, 'event.zip');
  execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("playlist_manifest.json", json.dumps([{"id": 5, "pseudo": "<b>x</b>", "message": "m", "filename": "p.jpg", "filetype": "image", "status": "approved", "ip": "1.1.1.1"}]))
    z.writestr("media/p.jpg", b"jpeg" * 100000)
`, archive]);
  await page.setInputFiles('#restore-file', archive);
  assert.equal(await page.textContent('#restore-file-name'), 'event.zip');
  const asked = acceptNextDialog();
  await page.click('#restore-start');
  assert.match(await asked, /event\.zip/);
  await page.waitForFunction(() => document.getElementById('restore-status').textContent === '1 publications restaurées');
  assert.equal(await page.$eval('#restore-progress .progress-bar', (b) => b.style.width), '100%');
  assert.ok(fs.existsSync(path.join(server.root, 'content', 'uploads', 'p.jpg')));
});

// Records every width a progress bar takes (as the page's own observer sees
// it) into window.__widths[selector].
async function watchBar(selector) {
  await page.evaluate((sel) => {
    window.__widths = window.__widths || {};
    const seen = (window.__widths[sel] = []);
    const bar = document.querySelector(sel + ' .progress-bar');
    new MutationObserver(() => seen.push(bar.style.width)).observe(bar, { attributes: true, attributeFilter: ['style'] });
  }, selector);
}
const widthsOf = (selector) => page.evaluate((sel) => window.__widths[sel].map((w) => parseFloat(w)), selector);

// A post whose media takes a few megabytes, so that the archive comes in many
// pieces.
function bigPost(name) {
  const uploads = path.join(server.root, 'content', 'uploads');
  fs.mkdirSync(uploads, { recursive: true });
  fs.writeFileSync(path.join(uploads, name), Buffer.alloc(6 << 20, 7));
  sql(server, "INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip) " +
    "VALUES ('Big', 'm', ?, 'video', 'approved', 0, 1.0, 1.0, '1.1.1.1')", [name]);
}

test('the archive download shows its progress in MB up to 100 %', async () => {
  bigPost('film.mp4');
  await watchBar('#backup-progress');
  const download = page.waitForEvent('download');
  await page.click('#backup-download');
  const file = await download;
  assert.match(file.suggestedFilename(), /^backup_.*\.zip$/);
  await page.waitForFunction(() => /^Archive téléchargée \(6,\d MB\)\.$/.test(document.getElementById('backup-status').textContent));
  const widths = await widthsOf('#backup-progress');
  assert.ok(widths.some((w) => w > 0 && w < 100), 'intermediate widths: ' + widths.join(' '));
  assert.equal(widths.at(-1), 100);
  assert.equal(await page.getAttribute('#backup-progress', 'aria-valuenow'), '100');
  const saved = fs.statSync(await file.path()).size;
  assert.ok(saved > 6 << 20, 'saved ' + saved);
});

test('the evening\'s photos download beside the archive, with their progress', async () => {
  const download = page.waitForEvent('download');
  await page.click('#photos-download');
  const file = await download;
  assert.match(file.suggestedFilename(), /^Photos_.*_\d{8}_\d{6}\.zip$/);
  await page.waitForFunction(() => /^Photos téléchargées \(6,\d MB\)\.$/.test(document.getElementById('backup-status').textContent));
  assert.equal(await page.getAttribute('#backup-progress', 'aria-valuenow'), '100');
});

test('a reset says the archive comes first, then downloads it', async () => {
  sql(server, "INSERT INTO settings (key, value) VALUES ('client_title', 'Fête 2024')");
  await watchBar('#reset-progress');
  const asked = acceptNextDialog();
  const download = page.waitForEvent('download');
  await page.click('#reset-start');
  assert.match(await asked, /archive complète de l’événement est d’abord téléchargée/);
  const file = await download;
  assert.match(file.suggestedFilename(), /^RESET_backup_Fête_2024_\d{8}_\d{6}\.zip$/);
  await page.waitForFunction(() => /Playlist vidée/.test(document.getElementById('reset-status').textContent));
  const widths = await widthsOf('#reset-progress');
  assert.ok(widths.some((w) => w > 0 && w < 100), 'intermediate widths: ' + widths.join(' '));
  assert.equal(widths.at(-1), 100);
  // the event is emptied once the archive has gone out whole, a moment after its last byte
  const uploads = () => fs.readdirSync(path.join(server.root, 'content', 'uploads')).filter((n) => !n.startsWith('.'));
  for (let i = 0; i < 100 && uploads().length; i++) await new Promise((done) => setTimeout(done, 20));
  assert.deepEqual(uploads(), []);
});
