// A blind-test round in a real headless Chromium: a team is proposed from a
// phone and approved on the organiser's console, two phones register into
// it, the organiser starts the game, one phone buzzes, the big screen shows
// its name, the organiser awards 3 points and the scores show them on the
// big screen, on the console and on the phone; then the reset, confirmed.
// Neither the other phone nor the big screen is ever sent the buzzing
// phone's credential.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, registerPlayer } from './server.mjs';

let server;
let browser;

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'quiz-pass', SECRET_KEY: 'browser-quiz-key' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const PHONE = { viewport: { width: 390, height: 800 }, hasTouch: true, isMobile: true };

// Everything the server sends a page: live-hub frames and the answers of the
// hub's polling requests and of the API.
function recordReceived(page) {
  const seen = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => seen.push(String(f.payload))));
  page.on('response', async (r) => {
    if (!/\/(socket\.io|api)\//.test(r.url())) return;
    try { seen.push(await r.text()); } catch (e) { /* a body gone with its page */ }
  });
  return seen;
}

async function organiserPage() {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'quiz-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
  await page.goto(server.url + '/admin/blindtest');
  await page.waitForSelector('#bt-badges .bt-badge');
  return page;
}

const register = (page, name, team) => registerPlayer(server, page, name, team);

test('two phones, one buzz, three points on the big screen and the console', async () => {
  const organiser = await organiserPage();
  const lea = await (await browser.newContext(PHONE)).newPage();
  const tom = await (await browser.newContext(PHONE)).newPage();
  const display = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  const toTom = recordReceived(tom);
  const toDisplay = recordReceived(display);
  const dialogs = [];
  for (const p of [organiser, lea, tom, display]) p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  // a team proposed from a phone, approved on the console
  await lea.goto(server.url + '/blindtest/proposer-equipe');
  await lea.fill('#bt-team-name', '  Les <b>Rouges</b> ');
  await lea.click('#bt-propose-submit');
  await lea.waitForSelector('#bt-propose-status.ok');
  const pending = organiser.locator('.bt-item.pending', { hasText: 'Les <b>Rouges</b>' });
  await pending.getByRole('button', { name: 'Valider' }).click();
  await organiser.waitForSelector('#bt-teams .bt-item:not(.pending)');
  await organiser.check('#bt-registration');
  await organiser.waitForSelector('.bt-badge.on:text-is("Inscriptions ouvertes")');

  await register(lea, 'Léa', 'Les <b>Rouges</b>');
  await register(tom, '<img src=x onerror=alert(1)>', 'Les <b>Rouges</b>');
  await display.goto(server.url + '/display');

  await organiser.click('#bt-start');
  await lea.waitForSelector('#bt-buzzer.buzzer-open:not([disabled])');
  await tom.waitForSelector('#bt-buzzer.buzzer-open:not([disabled])');
  assert.equal(await organiser.isChecked('#bt-registration'), false);  // starting closed it

  // the press shows in the same frame, before any answer
  const pressedAtOnce = await lea.evaluate(() => {
    const b = document.getElementById('bt-buzzer');
    const r = b.getBoundingClientRect();
    b.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, clientX: r.x + 10, clientY: r.y + 10 }));
    return b.classList.contains('pressed');
  });
  assert.ok(pressedAtOnce);
  await lea.waitForSelector('#bt-buzzer.buzzer-mine');
  assert.equal(await lea.textContent('#bt-state'), 'Buzz validé !');
  await tom.waitForSelector('#bt-buzzer.buzzer-taken[disabled]');

  // the big screen shows who buzzed, as text
  await display.waitForSelector('#blindtest-layer:not([hidden]) .bt-buzz-name');
  assert.equal(await display.textContent('.bt-buzz-name'), 'Léa');
  assert.equal(await display.textContent('.bt-buzz-team'), 'Les <b>Rouges</b>');
  assert.equal(await organiser.textContent('#bt-current-name'), 'Léa');

  // the verdict: 3 points, then the scores on the big screen
  await organiser.fill('#bt-points', '3');
  await organiser.click('#bt-right');
  await organiser.waitForSelector('#bt-buzz-current', { state: 'hidden' });
  await organiser.check('#bt-display-scores');
  await display.waitForSelector('.bt-board');
  const boardRow = (name) => display.locator('.bt-board .bt-row', { hasText: name }).first().locator('.bt-pts');
  assert.equal(await boardRow('Léa').textContent(), '3');
  assert.equal(await boardRow('Les <b>Rouges</b>').textContent(), '3');
  assert.equal(await boardRow('<img src=x onerror=alert(1)>').textContent(), '0');
  const consoleRow = organiser.locator('#bt-scores .bt-row', { hasText: 'Léa' }).locator('.bt-pts');
  assert.equal(await consoleRow.textContent(), '3');
  assert.equal(await lea.textContent('#bt-points'), '3');

  // the next question: buzzers open again
  await organiser.click('#bt-resume');
  await tom.waitForSelector('#bt-buzzer.buzzer-open:not([disabled])');
  // the reset asks once more on the same button
  await organiser.click('#bt-reset');
  assert.equal(await organiser.textContent('#bt-reset'), 'Confirmer la remise à zéro ?');
  assert.equal(await consoleRow.textContent(), '3');
  await organiser.click('#bt-reset');
  await organiser.waitForSelector('.bt-badge:text-is("Partie arrêtée")');
  // the reset's scores may wait for the end of the scores' interval
  await organiser.waitForSelector('#bt-scores .bt-row:has-text("Léa") .bt-pts:text-is("0")');
  await tom.waitForSelector('#bt-buzzer.buzzer-idle[disabled]');
  for (const p of [organiser, display, tom]) assert.equal(await p.locator('img[src="x"]').count(), 0);
  // the other phone and the big screen were never told Léa's buzzer credential
  const credential = await lea.evaluate(() => JSON.parse(localStorage.getItem('ombrix.blindtest.player')).session_id);
  assert.match(credential, /^[0-9a-f-]{36}$/);
  assert.ok(toDisplay.length > 0 && toTom.length > 0);
  for (const seen of [toTom, toDisplay]) assert.ok(!seen.join('\n').includes(credential));
  assert.deepEqual(dialogs, []);
});

test('a phone whose registration is gone is sent to register again', async () => {
  const phone = await (await browser.newContext(PHONE)).newPage();
  await phone.goto(server.url + '/blindtest/inscription');
  await phone.evaluate(() => localStorage.setItem('ombrix.blindtest.player',
    JSON.stringify({ session_id: 'no-such-player', name: 'Fantôme', team_id: 1, team_name: 'x' })));
  await phone.goto(server.url + '/blindtest/buzzer');
  await phone.waitForSelector('#bt-register:not([hidden])');
  await phone.waitForURL(/\/blindtest\/inscription$/, { timeout: 6000 });
  assert.equal(await phone.evaluate(() => localStorage.getItem('ombrix.blindtest.player')), null);
});
