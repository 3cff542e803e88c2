// The console's devices panel at venue scale, in a real headless Chromium:
// 5,000 guest devices connected to the live hub, each from its own address.
// The list renders only the rows in view, scrolls to any device, filters,
// and a ban from it expels the device at once; unbanning lets it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser } from './server.mjs';
import { openDevices, descriptorLimit } from './devices.mjs';

const DEVICES = 5000;
let server;
let browser;
let page;
let crowd;

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'organiser-pass', SECRET_KEY: 'browser-test-key' });
  crowd = await openDevices(server, DEVICES);
  browser = await launchBrowser();
  page = await (await browser.newContext({ viewport: { width: 1024, height: 768 }, hasTouch: true })).newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'organiser-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
});

after(async () => {
  await browser?.close();  // first: no organiser to tell of 5,000 departures
  crowd?.close();
  await server?.stop();
});

test('5,000 devices are listed with only the visible rows in the page', async (t) => {
  if (await descriptorLimit() < 2 * DEVICES + 500) { t.skip('too few file descriptors for 5,000 connections'); return; }
  await page.waitForFunction((n) => document.getElementById('devices-count').textContent === String(n), DEVICES, { timeout: 30000 });
  const rendered = await page.$$eval('#devices-list .virtual-row:not([hidden])', (r) => r.length);
  assert.ok(rendered > 0 && rendered < 60, `${rendered} rows in the page`);

  // the end of the list is one scroll away
  await page.$eval('#devices-list', (v) => { v.scrollTop = v.scrollHeight; });
  await page.waitForFunction(() => {
    const list = window.Ombrix.admin.security.devices;
    const lastMac = list.items[list.items.length - 1].mac;
    return Array.from(document.querySelectorAll('#devices-list .virtual-row:not([hidden]) .device-meta'))
      .some((m) => m.textContent.includes(lastMac));
  });
  assert.ok(await page.$$eval('#devices-list .virtual-row:not([hidden])', (r) => r.length) < 60);
});

test('a ban from the filtered list expels the device at once, unban lets it back', async (t) => {
  if (await descriptorLimit() < 2 * DEVICES + 500) { t.skip('too few file descriptors for 5,000 connections'); return; }
  const target = crowd.devices[4321];
  await page.fill('#devices-filter', 'DEV-4321');
  await page.waitForFunction(() => document.getElementById('devices-count').textContent.startsWith('1 / '));
  const row = page.locator('#devices-list .virtual-row:not([hidden])', { hasText: 'dev-4321' });
  page.once('dialog', (d) => d.accept());
  await row.locator('button[data-role=ban]').click();

  for (let wait = 0; wait < 100 && !target.closed; wait++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(target.banned && target.closed, 'the device was told and disconnected');
  await page.locator('#banned-list .virtual-row:not([hidden])', { hasText: 'dev-4321' }).waitFor();
  await page.waitForFunction((n) => document.getElementById('devices-count').textContent === '0 / ' + n, DEVICES - 1);
  assert.equal(crowd.devices.filter((d) => d.closed).length, 1);

  await page.locator('#banned-list button[data-role=unban]').click();
  await page.waitForFunction(() => document.getElementById('banned-count').textContent === '0');
});
