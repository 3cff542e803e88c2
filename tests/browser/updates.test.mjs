// The console's updates panel in a real headless Chromium: check a remote
// manifest served on loopback, apply it (busy while the package is held
// back), upload a package, refuse a broken one, roll back, go back to the
// built-in interface and roll back again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { artifactPath } from './artifacts.mjs';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import { startServer, launchBrowser } from './server.mjs';

let server;
let browser;
let site;
let siteUrl;
let releasePackage;
const held = new Promise((resolve) => { releasePackage = resolve; });

// A UI package built by Debian's python3 (zipfile) whose guest page names its version.
function uiPackage(version) {
  const script = 'import io,sys,zipfile\n' +
    'v=sys.argv[1]; b=io.BytesIO(); z=zipfile.ZipFile(b,"w")\n' +
    'z.writestr("ui/ui_manifest.json", \'{"ui_version": "%s"}\' % v)\n' +
    'z.writestr("ui/templates/client.html", "<p id=theme>Theme %s</p>" % v)\n' +
    'z.writestr("ui/static/x.css", "")\n' +
    'z.close(); sys.stdout.buffer.write(b.getvalue())';
  return execFileSync('/usr/bin/python3', ['-c', script, version]);
}

const remote = uiPackage('2.0');
const NOTES = '<img src=x onerror="window.__injected=1"> notes';

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'browser-test-key' });
  browser = await launchBrowser();
  site = http.createServer(async (req, res) => {
    if (req.url === '/m.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        ui_version: '2.0', ui_zip_url: siteUrl + '/p.zip', notes: NOTES,
        ui_sha256: crypto.createHash('sha256').update(remote).digest('hex'),
      }));
    } else if (req.url === '/p.zip') {
      await held;
      res.end(remote);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  siteUrl = `http://127.0.0.1:${site.address().port}`;
});

after(async () => {
  releasePackage();
  site?.close();
  await browser?.close();
  await server?.stop();
});

test('check, apply, upload and roll back from the console', async () => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'organiser-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
  const message = page.locator('#updates-message');
  await page.waitForFunction(() => document.getElementById('updates-app-version').textContent === '10.0.12');
  assert.equal(await page.textContent('#updates-ui-version'), '0.0.0');

  await page.fill('#updates-manifest-url', `  ${siteUrl}/m.json  `);
  await page.click('#updates-manifest-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('updates-message').textContent === 'Adresse enregistrée');
  assert.equal(await page.inputValue('#updates-manifest-url'), `${siteUrl}/m.json`);

  await page.click('#updates-check');
  await page.waitForFunction(() => /Manifest OK/.test(document.getElementById('updates-message').textContent));
  assert.equal(await message.textContent(), 'Manifest OK : version 2.0 disponible');
  assert.equal(await page.textContent('#updates-notes'), NOTES, 'notes shown as text');
  assert.equal(await page.locator('#updates-section img').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.textContent('#updates-available-version'), '2.0');

  // While the package is held back the panel is busy.
  await page.click('#updates-apply');
  await page.waitForFunction(() => document.getElementById('updates-section').getAttribute('aria-busy') === 'true');
  assert.equal(await page.isDisabled('#updates-rollback'), true);
  assert.equal(await page.isDisabled('#updates-check'), true);
  releasePackage();
  await page.waitForFunction(() => /UI installée/.test(document.getElementById('updates-message').textContent));
  assert.match(await message.textContent(), /^UI installée: 2\.0 — rechargez/);
  assert.equal(await page.isDisabled('#updates-rollback'), false);
  await page.waitForFunction(() => document.getElementById('updates-ui-version').textContent === '2.0');

  // A broken package: the server's text, the interface unchanged.
  // The package is chosen as the console's other files are: a labelled
  // button over a hidden input, the chosen name beside it.
  const picker = page.locator('#updates-upload-form .file-picker');
  assert.equal(await picker.locator('#updates-zip').isHidden(), true);
  assert.match(await picker.locator('label.btn[for="updates-zip"]').textContent(), /Choisir le paquet/);
  await page.setInputFiles('#updates-zip', { name: 'broken.zip', mimeType: 'application/zip', buffer: Buffer.from('nope') });
  assert.equal(await page.textContent('#updates-zip-name'), 'broken.zip');
  await page.locator('#updates-upload-form').screenshot({ path: artifactPath('console-updates-package.png') });
  await page.click('#updates-upload-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('updates-message').classList.contains('error'));
  assert.equal(await message.textContent(), 'Not a zip archive');

  await page.setInputFiles('#updates-zip', { name: 'theme.zip', mimeType: 'application/zip', buffer: uiPackage('3.0') });
  await page.click('#updates-upload-form button[type=submit]');
  await page.waitForFunction(() => /UI installée: 3\.0/.test(document.getElementById('updates-message').textContent));
  await page.waitForFunction(() => document.getElementById('updates-available-source').textContent === '(paquet envoyé)');
  assert.equal(await page.textContent('#updates-zip-name'), '', 'the installed package is no longer shown as chosen');
  const guest = await (await browser.newContext()).newPage();
  await guest.goto(server.url + '/');
  assert.equal(await guest.textContent('#theme'), 'Theme 3.0');

  page.once('dialog', (d) => d.accept());
  await page.click('#updates-rollback');
  await page.waitForFunction(() => /Rollback OK/.test(document.getElementById('updates-message').textContent));
  assert.match(await message.textContent(), /^Rollback OK \(ui_\d{8}-\d{6}-\d{6}\) — rechargez/);
  await guest.reload();
  assert.equal(await guest.textContent('#theme'), 'Theme 2.0');

  // The built-in interface, one confirmed click away; a rollback brings 2.0 back.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#updates-builtin');
  await guest.reload();
  assert.equal(await guest.textContent('#theme'), 'Theme 2.0', 'nothing done without confirmation');
  page.once('dialog', (d) => {
    assert.match(d.message(), /interface d'origine/);
    d.accept();
  });
  await page.click('#updates-builtin');
  await page.waitForFunction(() => /Interface d'origine/.test(document.getElementById('updates-message').textContent));
  assert.match(await message.textContent(), /^Interface d'origine rétablie \(sauvegarde ui_\d{8}-\d{6}-\d{6}\) — rechargez/);
  await page.waitForFunction(() => document.getElementById('updates-ui-version').textContent === '0.0.0');
  await guest.reload();
  assert.equal(await guest.locator('#theme').count(), 0);
  assert.equal(await guest.locator('form').count() > 0, true, 'the built-in guest page');

  page.once('dialog', (d) => d.accept());
  await page.click('#updates-rollback');
  await page.waitForFunction(() => document.getElementById('updates-ui-version').textContent === '2.0');
  await guest.reload();
  assert.equal(await guest.textContent('#theme'), 'Theme 2.0');
});
