// The big screen's frame rate at 1920 x 1080 in headless Chromium's
// performance trace while it animates: the mosaic taking new posts with slow
// pan and zoom on its large tile and guests' hearts floating, then the single
// layout panning a portrait photo over its blurred copy, hearts floating.
// Frames are the compositor's DrawFrame events of the display's renderer
// over each window; the trace of each layout is kept in build/test-artifacts/.
import fs from 'node:fs';
import { startServer, launchBrowser, setSetting, post } from '../tests/browser/server.mjs';
import { jpegBytes, photo } from '../tests/browser/media.mjs';
import { artifactPath } from '../tests/browser/artifacts.mjs';

const SECONDS = Number(process.argv[2] || 6);
const server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1', POSTS_CACHE_TTL_SECONDS: '0.2' });
let browser = null;
const COLOURS = [[40, 90, 200], [30, 150, 120], [120, 60, 180], [40, 160, 200], [60, 60, 60], [20, 110, 200], [90, 40, 200]];

async function addPhotos(n, offset, portrait = false) {
  for (let i = 0; i < n; i++) {
    const data = jpegBytes({ width: portrait ? 2400 : 3200, height: portrait ? 3200 : 2400, rgb: COLOURS[(i + offset) % COLOURS.length],
      label: 'photo ' + (i + offset) });
    await post(server, { pseudo: 'Invité ' + (i + offset), message: 'photo ' + (i + offset), file: photo(`f${i + offset}.jpg`, data) });
  }
}

// Guests reacting to the post on screen from their own Socket.IO
// connections (their phones are not this machine), each at its allowed rate.
async function guests(n, display) {
  const { io } = await import('socket.io-client');
  const sockets = [];
  for (let i = 0; i < n; i++) {
    const s = io(server.url, { transports: ['websocket'], reconnection: false });
    await new Promise((resolve) => s.once('connect', resolve));
    s.emit('register_device', { device_id: 'bench-guest-' + i });
    sockets.push(s);
  }
  let timer = null;
  return {
    start: () => {
      timer = setInterval(async () => {
        const id = await display.evaluate(() => window.Ombrix.display.slideshow.state.currentId).catch(() => null);
        if (id) for (const s of sockets) s.emit('post_reaction', { post_id: id });
      }, 340);
    },
    stop: () => clearInterval(timer),
    close: () => sockets.forEach((s) => s.close()),
  };
}

async function trace(display, name, during) {
  await browser.startTracing(display, {
    categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink.user_timing'] });
  await display.evaluate(() => performance.mark('display-frames'));  // names the display's renderer in the trace
  const t0 = Date.now();
  await during();
  while (Date.now() - t0 < SECONDS * 1000) await new Promise((r) => setTimeout(r, 100));
  const buffer = await browser.stopTracing();
  fs.writeFileSync(artifactPath(`display-trace-${name}.json`), buffer);
  const events = JSON.parse(buffer.toString()).traceEvents;
  // the display's renderer: the process that made the mark
  const own = events.find((e) => e.name === 'display-frames');
  const mine = (e) => own && e.pid === own.pid;
  const frames = events.filter((e) => e.name === 'DrawFrame' && mine(e)).map((e) => e.ts).sort((a, b) => a - b);
  const dropped = events.filter((e) => e.name === 'DroppedFrame' && mine(e)).length;
  const gaps = frames.slice(1).map((t, i) => (t - frames[i]) / 1000).sort((a, b) => a - b);
  const span = (frames[frames.length - 1] - frames[0]) / 1e6;
  const over = gaps.filter((g) => g > 1000 / 60 * 1.5).length;
  return { fps: (frames.length - 1) / span, p99: gaps[Math.floor(gaps.length * 0.99)] || 0, worst: gaps[gaps.length - 1] || 0, over, dropped, n: frames.length };
}

try {
  setSetting(server, 'moderation_mode', 'auto');
  setSetting(server, 'moderation_auto_approve_safe', 'true');
  setSetting(server, 'slideshow_interval', '3');
  setSetting(server, 'display_layout', 'mosaic');
  setSetting(server, 'display_pan_zoom', 'true');
  setSetting(server, 'display_portrait_blur', 'true');
  setSetting(server, 'display_text_cards', 'true');
  await addPhotos(9, 0);
  browser = await launchBrowser();
  const display = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await display.goto(server.url + '/display');
  await display.waitForFunction(() => document.querySelectorAll('.mosaic-small .tile-face.in').length >= 8, null, { timeout: 60000 })
    .catch(async (e) => {
      console.error(await display.evaluate(() => document.getElementById('mosaic-layer').outerHTML.slice(0, 3000)));
      console.error(await (await fetch(server.url + '/api/v1/gallery')).text());
      throw e;
    });
  const crowd = await guests(6, display);

  const rows = [];
  crowd.start();
  rows.push(['mosaic: new posts arriving, pan and zoom, hearts',
    await trace(display, 'mosaic', async () => { await addPhotos(3, 20); })]);
  crowd.stop();

  setSetting(server, 'display_layout', 'single');
  setSetting(server, 'slideshow_interval', '3600');
  await addPhotos(1, 40, true);
  await display.waitForSelector('.slide.visible.has-backdrop', { timeout: 15000 }).catch(() => {});
  crowd.start();
  rows.push(['single: portrait over its blurred copy, pan and zoom, hearts', await trace(display, 'single', async () => {})]);
  crowd.stop();

  crowd.close();
  console.log(`1920 x 1080, ${SECONDS} s windows, DrawFrame events of the display's renderer, 6 guests reacting 3 times a second`);
  console.log('| layout | frames | frames a second | p99 frame interval (ms) | longest (ms) | intervals over 25 ms | dropped frames |');
  console.log('|---|---:|---:|---:|---:|---:|---:|');
  for (const [name, r] of rows) {
    console.log(`| ${name} | ${r.n} | ${r.fps.toFixed(1)} | ${r.p99.toFixed(1)} | ${r.worst.toFixed(1)} | ${r.over} | ${r.dropped} |`);
  }
} finally {
  await browser?.close();
  await server.stop();
}
