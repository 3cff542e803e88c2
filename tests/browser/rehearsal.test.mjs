// The whole night rehearsed in a real headless Chromium, one browser context
// per person: the organiser logs in and sets moderation to "auto"; ten guests
// post texts, photos and a video from phone-sized pages through the guest
// form; the posts held for review are approved by clicking in the console;
// the big screen plays the playlist in its order, then a forced post and an
// organiser message; a blind-test round is played on the buzzer pages; the
// event's archive is downloaded, the event reset and restored, and the big
// screen plays the restored playlist.
//
// Every page is photographed at every step into build/test-artifacts/
// rehearsal/ (OMBRIX_TEST_ARTIFACTS names another folder), so that a person
// can look at what the guests saw.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, registerPlayer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.join(process.env.OMBRIX_TEST_ARTIFACTS || path.resolve(here, '..', '..', 'build', 'test-artifacts'),
  'rehearsal');
const PHONE = { viewport: { width: 390, height: 800 }, hasTouch: true, isMobile: true };

let server;
let browser;
let organiser;   // the console
let display;     // the big screen
const guests = [];  // ten phones
const dialogs = [];  // every dialog a page opened (only the organiser's confirmations are expected)
let step = 0;

function rows(statement) {
  const script = 'import sqlite3,sys,json\nc=sqlite3.connect(sys.argv[1])\nprint(json.dumps(c.execute(sys.argv[2]).fetchall()))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path.join(server.root, 'ombrix.db'), statement]).toString());
}

// The playlist as the server stores it: one key per post, in playing order.
function playlist() {
  return rows("SELECT id, pseudo, message, filename FROM posts WHERE status IN ('approved', 'active') ORDER BY display_order, id");
}

// Photographs the given pages (name -> page) as the next numbered step.
async function snap(stepName, pages) {
  step += 1;
  const prefix = String(step).padStart(2, '0') + '-' + stepName;
  for (const [name, page] of Object.entries(pages)) {
    await page.screenshot({ path: path.join(ARTIFACTS, `${prefix}-${name}.png`), fullPage: true });
  }
}

function card(list, text) {
  return organiser.locator(`#${list}-list .feed-card`, { hasText: text });
}

// Pictures made here, each of one colour far from any skin tone (so that
// moderation lets them through), and a one-second video.
function makeMedia(folder) {
  const colours = [[20, 60, 200], [30, 160, 60], [120, 40, 160], [10, 140, 170], [90, 90, 90]];
  const photos = colours.map((rgb, i) => {
    const file = path.join(folder, `photo${i}.jpg`);
    execFileSync('/usr/bin/python3', ['-c',
      'import sys; from PIL import Image, ImageDraw\n' +
      'im = Image.new("RGB", (640, 480), tuple(map(int, sys.argv[2:5])))\n' +
      'ImageDraw.Draw(im).rectangle((200, 150, 440, 330), fill=(250, 250, 250))\n' +
      'im.save(sys.argv[1], "JPEG", quality=85)', file, ...rgb.map(String)]);
    return file;
  });
  const video = path.join(folder, 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=1',
    '-pix_fmt', 'yuv420p', '-movflags', '+faststart', video]);
  return { photos, video };
}

before(async () => {
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  server = await startServer({ ADMIN_PASSWORD: 'soiree-pass', SECRET_KEY: 'rehearsal-key' });
  browser = await launchBrowser();
  organiser = await (await browser.newContext({ viewport: { width: 1366, height: 900 }, acceptDownloads: true })).newPage();
  display = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
  for (let i = 0; i < 10; i++) guests.push(await (await browser.newContext(PHONE)).newPage());
  for (const p of [display, ...guests]) p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the organiser logs in and sets moderation to "auto"; the big screen waits', async () => {
  await organiser.goto(server.url + '/login');
  await organiser.fill('#password', 'soiree-pass');
  await Promise.all([organiser.waitForURL(/\/admin$/), organiser.click('button[type=submit]')]);
  await organiser.waitForSelector('#hub-status[data-state=up]');
  await organiser.selectOption('#moderation-mode', 'auto');
  // what scores as safe goes straight to the playlist; the rest waits
  await organiser.check('#moderation-form [name=auto_approve_safe]');
  await organiser.click('#moderation-form button[type=submit]');
  await organiser.waitForFunction(() => document.getElementById('moderation-status').textContent === 'Modération enregistrée.');
  // two seconds a slide, so that a whole round of the playlist is short
  await organiser.fill('#slideshow-interval', '2');
  await organiser.press('#slideshow-interval', 'Enter');
  await organiser.waitForFunction(() => document.getElementById('slideshow-status').textContent === 'Réglage enregistré.');
  assert.deepEqual(rows("SELECT key, value FROM settings WHERE key IN ('moderation_mode', 'slideshow_interval') ORDER BY key"),
    [['moderation_mode', 'auto'], ['slideshow_interval', '2']]);
  assert.deepEqual(rows("SELECT value FROM settings WHERE key = 'moderation_auto_approve_safe'"), [['true']]);
  await display.goto(server.url + '/display');
  await display.waitForSelector('#screensaver:not(.hidden)');
  await snap('logged-in', { console: organiser, display });
});

// What each of the ten guests sends; `held` posts wait for the organiser.
const GUEST_POSTS = [
  { pseudo: 'Léa', message: 'Vive les mariés !', photo: 0 },
  { pseudo: 'Tom', message: 'La piste de danse', photo: 1 },
  { pseudo: 'Inès', message: '', photo: 2 },
  { pseudo: 'Hugo', message: 'Le gâteau', photo: 3 },
  { pseudo: '<img src=x onerror=alert(1)>', message: '<script>alert(1)</script>', photo: 4 },
  { pseudo: 'Chloé', message: 'La première danse', video: true },
  { pseudo: 'Nina', message: 'Merci pour cette belle soirée' },
  { pseudo: 'Paul', message: 'Félicitations à tous les deux' },
  { pseudo: 'Zoé', message: 'ouiiiiiiiii trop bien', held: true },
  { pseudo: 'Max', message: 'appelle moi au 06 12 34 56 78', held: true },
];

test('ten guests post from their phones; the held posts are approved in the console', async () => {
  const media = makeMedia(server.home);
  await Promise.all(guests.map((g) => g.goto(server.url + '/')));
  await snap('guest-form', Object.fromEntries(guests.map((g, i) => [`guest${i}`, g])));
  // all ten at once, through the page's own form
  await Promise.all(GUEST_POSTS.map(async (p, i) => {
    const g = guests[i];
    await g.fill('#pseudo', p.pseudo);
    await g.fill('#message', p.message);
    if (p.photo !== undefined) await g.setInputFiles('#file', media.photos[p.photo]);
    if (p.video) await g.setInputFiles('#file', media.video);
    await g.tap('#post-submit');
    // generous: ten uploads and their picture checks at once on a busy machine
    await g.waitForSelector('#post-status.ok', { timeout: 90000 });
  }));
  await snap('guest-posted', Object.fromEntries(guests.map((g, i) => [`guest${i}`, g])));

  const stored = rows('SELECT pseudo, filetype, status FROM posts ORDER BY id');
  assert.equal(stored.length, 10);
  for (const p of GUEST_POSTS) {
    const [, filetype, status] = stored.find(([pseudo]) => pseudo === p.pseudo);
    assert.equal(filetype, p.video ? 'video' : p.photo !== undefined ? 'image' : 'text', p.pseudo);
    assert.equal(status, p.held ? 'pending' : 'approved', p.pseudo);
  }
  // the console heard of them without a reload
  for (const p of GUEST_POSTS.filter((q) => q.held)) await card('pending', p.message).waitFor();
  await organiser.waitForFunction(() => document.getElementById('pending-count').textContent === '2');
  await snap('pending', { console: organiser });
  for (const p of GUEST_POSTS.filter((q) => q.held)) {
    await card('pending', p.message).locator('[data-action=approve]').click();
    await card('approved', p.message).waitFor();
  }
  await organiser.waitForFunction(() => document.getElementById('pending-count').textContent === '0');
  assert.deepEqual(rows("SELECT count(*) FROM posts WHERE status = 'approved'"), [[10]]);
  await snap('approved', { console: organiser });
});

// Records, in the display page, every post the visible slide shows in turn.
async function watchSlides() {
  await display.evaluate(() => {
    window.shown = [];
    window.kinds = {};  // post id -> what its slide showed: video, img or text
    const note = () => {
      const slide = document.querySelector('.slide.visible');
      const id = slide?.dataset.postId;
      if (!id) return;
      if (window.shown[window.shown.length - 1] !== id) window.shown.push(id);
      window.kinds[id] = slide.querySelector('video') ? 'video' : slide.querySelector('img') ? 'img' : 'text';
    };
    window.slideWatch && clearInterval(window.slideWatch);
    window.slideWatch = setInterval(note, 50);
  });
}

// Waits until the display has shown `ids` in this order, one after the
// other (starting anywhere in the round), photographing each slide once.
async function playsInOrder(ids, stepName) {
  const want = ids.map(String);
  const shots = new Set();
  const deadline = Date.now() + (want.length * 2 + 20) * 1000;
  for (;;) {
    const shown = await display.evaluate(() => window.shown.slice());
    const visible = shown[shown.length - 1];
    if (visible && !shots.has(visible) && await display.locator(`.slide.visible[data-post-id="${visible}"]`).count()) {
      shots.add(visible);
      // once the slide before it has faded out
      await display.waitForFunction(() => document.querySelectorAll('#slide-layer .slide').length === 1,
        null, { timeout: 1500 }).catch(() => {});
      await display.screenshot({ path: path.join(ARTIFACTS, `${String(step + 1).padStart(2, '0')}-${stepName}-display-post${visible}.png`) });
    }
    // the first slide may have been caught half-way: a whole round from the second on
    const from = shown.slice(1);
    if (from.length >= want.length) {
      const at = want.indexOf(from[0]);
      assert.deepEqual(from.slice(0, want.length), [...want.slice(at), ...want.slice(0, at)],
        'the display plays the playlist in order');
      step += 1;
      return;
    }
    assert.ok(Date.now() < deadline, `the display showed ${JSON.stringify(shown)}, expected ${JSON.stringify(want)} in turn`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('the big screen plays the whole playlist in its order, guest text as text', async () => {
  await watchSlides();
  const ids = playlist().map((r) => r[0]);
  assert.equal(ids.length, 10);
  await playsInOrder(ids, 'playlist');
  const kinds = await display.evaluate(() => window.kinds);
  const expected = Object.fromEntries(rows('SELECT id, filetype FROM posts').map(([id, filetype]) =>
    [String(id), { video: 'video', image: 'img', text: 'text' }[filetype]]));
  assert.deepEqual(kinds, expected);
  assert.equal(await display.locator('img[src="x"]').count(), 0);
  assert.equal(await display.locator('.slide script').count(), 0);
});

test('a forced post and an organiser message take the big screen at once', async () => {
  const [[forcedId]] = rows("SELECT id FROM posts WHERE message = 'Le gâteau'");
  await card('approved', 'Le gâteau').locator('[data-action=set_active]').click();
  await display.waitForSelector(`.slide.visible[data-post-id="${forcedId}"]`);
  await organiser.waitForSelector('#screen-mode[data-mode=force]');
  await snap('forced', { console: organiser, display });
  // it stays while forced, whatever the interval
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(await display.getAttribute('.slide.visible', 'data-post-id'), String(forcedId));

  await organiser.fill('#broadcast-message', 'Le buffet est ouvert !');
  await organiser.check('#broadcast-keep');  // a slide of the evening from now on
  await organiser.click('#broadcast-form button[type=submit]');
  await display.waitForFunction(() => document.querySelector('.slide.visible .slide-text .message')?.textContent === 'Le buffet est ouvert !');
  assert.equal(await display.textContent('.slide.visible .slide-text .pseudo'), 'ADMIN');
  await snap('message', { console: organiser, display });

  await organiser.click('#slideshow-resume');
  await organiser.waitForSelector('#screen-mode[data-mode=slideshow]');
  await watchSlides();
  await playsInOrder(playlist().map((r) => r[0]), 'resumed');
});

test('a blind-test round: the organiser starts, a player buzzes, the organiser validates, scores shown', async () => {
  const quiz = await organiser.context().newPage();
  await quiz.goto(server.url + '/admin/blindtest');
  await quiz.waitForSelector('#bt-badges .bt-badge');
  for (const team of ['Les Bleus', 'Les Verts']) {
    await quiz.fill('#bt-team-create-name', team);
    await quiz.click('#bt-team-create button[type=submit]');
    await quiz.locator('#bt-teams .bt-item', { hasText: team }).waitFor();
  }
  await quiz.check('#bt-registration');
  await quiz.waitForSelector('.bt-badge.on:text-is("Inscriptions ouvertes")');
  const players = [[guests[0], 'Léa', 'Les Bleus'], [guests[1], 'Tom', 'Les Verts'], [guests[2], 'Inès', 'Les Bleus']];
  await Promise.all(players.map(([page, name, team]) => registerPlayer(server, page, name, team)));
  await snap('registered', { quiz, player0: guests[0], player1: guests[1], player2: guests[2], display });

  await quiz.click('#bt-start');
  for (const [page] of players) await page.waitForSelector('#bt-buzzer.buzzer-open:not([disabled])');
  await snap('started', { quiz, player0: guests[0], player1: guests[1], player2: guests[2] });
  await guests[1].tap('#bt-buzzer');
  await guests[1].waitForSelector('#bt-buzzer.buzzer-mine');
  await guests[0].waitForSelector('#bt-buzzer.buzzer-taken[disabled]');
  await display.waitForSelector('#blindtest-layer:not([hidden]) .bt-buzz-name');
  assert.equal(await display.textContent('.bt-buzz-name'), 'Tom');
  await quiz.waitForFunction(() => document.getElementById('bt-current-name').textContent === 'Tom');
  await snap('buzzed', { quiz, player0: guests[0], player1: guests[1], display });

  await quiz.fill('#bt-points', '2');
  await quiz.click('#bt-right');
  await quiz.waitForSelector('#bt-buzz-current', { state: 'hidden' });
  await quiz.check('#bt-display-scores');
  await display.waitForSelector('#blindtest-layer:not([hidden]) .bt-board');
  const points = (where, name) => where.locator(`${where === quiz ? '#bt-scores' : '.bt-board'} .bt-row`, { hasText: name })
    .first().locator('.bt-pts');
  assert.equal(await points(display, 'Tom').textContent(), '2');
  assert.equal(await points(display, 'Les Verts').textContent(), '2');
  assert.equal(await points(display, 'Léa').textContent(), '0');
  assert.equal(await points(quiz, 'Tom').textContent(), '2');
  await guests[1].waitForFunction(() => document.getElementById('bt-points').textContent === '2');
  await snap('scores', { quiz, player1: guests[1], display });

  // the quiz ends: the big screen goes back to the slideshow
  await quiz.uncheck('#bt-display-scores');
  await quiz.click('#bt-stop');
  await quiz.waitForSelector('.bt-badge:text-is("Partie arrêtée")');
  await display.waitForSelector('#blindtest-layer', { state: 'hidden' });
  await quiz.close();
});

test('the archive is downloaded, the event reset and restored; the big screen plays the restored playlist', async () => {
  const before = playlist().map(([, pseudo, message, filename]) => [pseudo, message, filename]);
  assert.equal(before.length, 11);  // the ten guests' posts and the organiser's message
  const archive = path.join(server.home, 'soiree.zip');
  const download = organiser.waitForEvent('download');
  await organiser.click('#backup-download');
  await (await download).saveAs(archive);
  assert.ok(fs.statSync(archive).size > 0);

  const confirmed = new Promise((resolve) => organiser.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
  const resetArchive = organiser.waitForEvent('download');
  await organiser.click('#reset-start');
  await confirmed;
  await resetArchive;
  await organiser.waitForFunction(() => /Playlist vidée/.test(document.getElementById('reset-status').textContent));
  await display.waitForSelector('#screensaver:not(.hidden)');
  assert.deepEqual(playlist(), []);
  await snap('reset', { console: organiser, display });

  await organiser.setInputFiles('#restore-file', archive);
  const asked = new Promise((resolve) => organiser.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
  await organiser.click('#restore-start');
  assert.match(await asked, /soiree\.zip/);
  await organiser.waitForFunction(() => /publications restaurées/.test(document.getElementById('restore-status').textContent));
  await snap('restored', { console: organiser });
  const after = playlist();
  assert.deepEqual(after.map(([, pseudo, message, filename]) => [pseudo, message, filename]), before);
  // the kept message is still the organiser's: never in the guests' gallery
  const gallery = await (await fetch(server.url + '/api/v1/gallery')).json();
  assert.deepEqual(gallery.posts.map((p) => p.message).filter((m) => m === 'Le buffet est ouvert !'), []);
  assert.equal(gallery.posts.length, 10);
  for (const [, , , filename] of after) {
    if (filename !== 'none') assert.ok(fs.existsSync(path.join(server.root, 'content', 'uploads', filename)), filename);
  }
  await watchSlides();
  await playsInOrder(after.map((r) => r[0]), 'restored');
  await display.waitForFunction(() => document.querySelector('.slide.visible img')?.complete !== false);
  assert.deepEqual(dialogs, []);
});
