// The organiser logs in through the form, reaches the console and logs out,
// in a real headless Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser } from './server.mjs';

let server;
let browser;

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'browser-test-key' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('log in through the form, reach the console, log out', async () => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.url + '/admin');
  assert.match(page.url(), /\/login$/);  // the console sends strangers to the login page

  await page.fill('#password', 'wrong');
  await page.click('button[type=submit]');
  assert.equal(await page.textContent('.alert-error'), 'Mot de passe incorrect');

  await page.fill('#password', 'organiser-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
  assert.ok(await page.isVisible('#logout-link'));
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'session');
  assert.ok(session && session.httpOnly);
  const deviceId = cookies.find((c) => c.name === 'device_id');
  assert.ok(deviceId, 'the page created its device id');

  await Promise.all([page.waitForURL(server.url + '/'), page.click('#logout-link')]);
  assert.equal((await page.context().cookies()).find((c) => c.name === 'session'), undefined);
  await page.goto(server.url + '/admin');
  assert.match(page.url(), /\/login$/);
});
