// The console's branding and archive panels in a real headless Chromium:
// a logo with its preview, a restore with its confirmation and progress bar,
// and a reset whose confirmation says the archive is downloaded first.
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

test('a reset says the archive comes first, then downloads it', async () => {
  sql(server, "INSERT INTO settings (key, value) VALUES ('client_title', 'Fête 2024')");
  const asked = acceptNextDialog();
  const download = page.waitForEvent('download');
  await page.click('#reset-start');
  assert.match(await asked, /archive complète de l’événement est d’abord téléchargée/);
  const file = await download;
  assert.match(file.suggestedFilename(), /^RESET_backup_Fête_2024_\d{8}_\d{6}\.zip$/);
  await page.waitForFunction(() => /Playlist vidée/.test(document.getElementById('reset-status').textContent));
  // the event is emptied once the archive has gone out whole, a moment after its last byte
  const uploads = () => fs.readdirSync(path.join(server.root, 'content', 'uploads')).filter((n) => !n.startsWith('.'));
  for (let i = 0; i < 100 && uploads().length; i++) await new Promise((done) => setTimeout(done, 20));
  assert.deepEqual(uploads(), []);
});
