// Guest text written as HTML and script (a nickname, a message, team and
// player names) on every page that shows it, in a real headless Chromium:
// the guest page, the guests' gallery, the buzzer phone, the big screen, the
// console and the blind-test console. Each page shows the text exactly as written, runs
// none of it (no dialog) and makes no element of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser } from './server.mjs';

const NICK = '<img src=x onerror=alert(1)>';
const MESSAGE = '<script>alert(2)</script>';
const TEAM = '<img src=x onerror=alert(3)>';
const PENDING_TEAM = '<script>alert(4)</script>';
const PLAYER = '<b onmouseover=alert(5)>Léa</b>';

let server;
let browser;
const dialogs = [];

before(async () => {
  server = await startServer({ ADMIN_PASSWORD: 'text-pass', SECRET_KEY: 'guest-text-key', SETTINGS_CACHE_TTL_SECONDS: '-1' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function open(options = {}) {
  const page = await (await browser.newContext(options)).newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  return page;
}

// The page shows every text as written, and none of them became markup.
async function showsAsText(page, texts) {
  await page.waitForFunction((wanted) => wanted.every((t) => document.body.innerText.includes(t)), texts,
    { timeout: 10000 });
  const made = await page.evaluate(() => ({
    img: document.querySelectorAll('img[src="x"], img[onerror]').length,
    b: document.querySelectorAll('b[onmouseover], b').length,
    script: [...document.scripts].filter((s) => s.text.includes('alert(')).length,
  }));
  assert.deepEqual(made, { img: 0, b: 0, script: 0 }, page.url());
}

test('guest text is text on every page that shows it', async () => {
  const PHONE = { viewport: { width: 390, height: 800 }, hasTouch: true, isMobile: true };

  // a guest posts through the real form; the phone remembers the nickname
  const guest = await open(PHONE);
  await guest.goto(server.url + '/');
  await guest.fill('#pseudo', NICK);
  await guest.fill('#message', MESSAGE);
  await guest.tap('#post-submit');
  await guest.waitForSelector('#post-status.ok');
  await guest.reload();
  await guest.waitForFunction((nick) => document.querySelector('#pseudo').value === nick, NICK);
  await showsAsText(guest, []);

  // the console lists it, as text, and approves it
  const organiser = await open({ viewport: { width: 1366, height: 900 } });
  await organiser.goto(server.url + '/login');
  await organiser.fill('#password', 'text-pass');
  await Promise.all([organiser.waitForURL(/\/admin$/), organiser.click('button[type=submit]')]);
  const card = organiser.locator('#pending-list .feed-card', { hasText: MESSAGE });
  await card.waitFor();
  await showsAsText(organiser, [NICK, MESSAGE]);
  await card.locator('[data-action=approve]').click();
  await organiser.locator('#approved-list .feed-card', { hasText: MESSAGE }).waitFor();
  await showsAsText(organiser, [NICK, MESSAGE]);

  // the big screen plays it
  const display = await open({ viewport: { width: 1280, height: 720 } });
  await display.goto(server.url + '/display');
  await display.waitForFunction((m) => document.querySelector('.slide.visible .slide-text .message')?.textContent === m,
    MESSAGE);
  assert.equal(await display.textContent('.slide.visible .slide-text .pseudo'), NICK);
  await showsAsText(display, [NICK, MESSAGE]);

  // the guests' gallery lists it, and the guest page names who is on screen
  const gallery = await open(PHONE);
  await gallery.goto(server.url + '/galerie');
  await showsAsText(gallery, [NICK, MESSAGE]);
  await guest.waitForFunction((nick) => document.querySelector('#on-screen-pseudo')?.textContent === nick, NICK);
  await showsAsText(guest, [NICK]);

  // teams proposed by guests, one approved; a player registers from a phone
  for (const name of [TEAM, PENDING_TEAM]) {
    const r = await fetch(server.url + '/api/v1/blindtest/teams', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name }),
    });
    assert.equal(r.status, 200, await r.text());
  }
  const admin = (path, data) => organiser.request.post(server.url + '/api/v1/admin/blindtest' + path, { data });
  const teams = await (await organiser.request.get(server.url + '/api/v1/admin/blindtest/teams')).json();
  const team = (Array.isArray(teams) ? teams : teams.teams).find((t) => t.name === TEAM);
  assert.ok((await admin(`/teams/${team.id}/approve`)).ok());
  assert.ok((await admin('/registration', { enabled: true })).ok());

  const phone = await open(PHONE);
  await phone.goto(server.url + '/blindtest/inscription');
  await phone.locator('.bt-team', { hasText: TEAM }).waitFor();
  await showsAsText(phone, [TEAM]);
  await phone.fill('#bt-name', PLAYER);
  await phone.locator('.bt-team', { hasText: TEAM }).click();
  await Promise.all([phone.waitForURL(/\/blindtest\/buzzer$/), phone.click('#bt-submit')]);
  await phone.waitForSelector('#bt-buzzer.buzzer-idle');
  assert.equal(await phone.textContent('#bt-player-name'), PLAYER);
  await showsAsText(phone, [PLAYER, TEAM]);

  // a buzz: the big screen and the blind-test console name the player
  const quiz = await open({ viewport: { width: 1280, height: 900 } });
  await quiz.context().addCookies(await organiser.context().cookies());
  await quiz.goto(server.url + '/admin/blindtest');
  await quiz.waitForSelector('#bt-badges .bt-badge');
  assert.ok((await admin('/game/start')).ok());
  await phone.waitForSelector('#bt-buzzer.buzzer-open:not([disabled])');
  await phone.tap('#bt-buzzer');
  await phone.waitForSelector('#bt-buzzer.buzzer-mine');
  await display.waitForSelector('#blindtest-layer:not([hidden]) .bt-buzz-name');
  assert.equal(await display.textContent('.bt-buzz-name'), PLAYER);
  assert.equal(await display.textContent('.bt-buzz-team'), TEAM);
  await showsAsText(display, [PLAYER, TEAM]);
  await quiz.waitForFunction((p) => document.querySelector('#bt-current-name')?.textContent === p, PLAYER);
  await showsAsText(quiz, [PLAYER, TEAM, PENDING_TEAM]);

  // the scores on the big screen
  assert.ok((await admin('/display-scores', { enabled: true })).ok());
  await display.waitForFunction((t) => [...document.querySelectorAll('#blindtest-layer *')]
    .some((e) => e.children.length === 0 && e.textContent === t), TEAM, { timeout: 10000 });
  await showsAsText(display, [TEAM]);

  assert.deepEqual(dialogs, []);
});
