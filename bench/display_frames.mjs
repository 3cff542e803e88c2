// The big screen's frame rate at 1920 x 1080 in headless Chromium's
// performance trace while it animates: the mosaic taking new posts with slow
// pan and zoom on its large tile and guests' hearts floating, then the single
// layout panning a portrait photo over its blurred copy, hearts floating,
// until the next photo fades in over it.
// A frame counts when the display's renderer reports it presented on screen
// (the compositor's frame reporters, as the browser's own frame timeline
// reads them); a frame the renderer was due to draw but that never reached
// the screen counts as dropped. The display compositor's own drawing time of
// each frame is reported beside it (with no GPU it draws every pixel in
// software, and that is where frames are lost). The trace of each layout is
// kept in build/test-artifacts/.
import fs from 'node:fs';
import { startServer, launchBrowser, setSetting, post, sql } from '../tests/browser/server.mjs';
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
// connections (their phones are not this machine), each at its allowed rate;
// like the guest page, they learn what is on screen from the display's ticks.
async function guests(n) {
  const { io } = await import('socket.io-client');
  const sockets = [];
  let onScreen = null;
  for (let i = 0; i < n; i++) {
    const s = io(server.url, { transports: ['websocket'], reconnection: false });
    await new Promise((resolve) => s.once('connect', resolve));
    s.emit('register_device', { device_id: 'bench-guest-' + i });
    if (i === 0) s.on('display_tick', (t) => { onScreen = t && t.mode !== 'screensaver' && t.item ? t.item.id : null; });
    sockets.push(s);
  }
  let timer = null;
  return {
    start: () => {
      timer = setInterval(() => { if (onScreen) for (const s of sockets) s.emit('post_reaction', { post_id: onScreen }); }, 340);
    },
    stop: () => clearInterval(timer),
    close: () => sockets.forEach((s) => s.close()),
  };
}

const quantile = (sorted, q) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] : 0;

// The frames of the display's renderer: each frame the compositor began has
// one or more reporters (its compositor and main-thread parts); it was seen
// when one of them was presented, at the end of that reporter.
function frameTimeline(events, pid) {
  const reporters = events.filter((e) => e.pid === pid && e.name === 'PipelineReporter' && e.id2 && (e.ph === 'b' || e.ph === 'e'))
    .sort((a, b) => a.ts - b.ts);
  const open = new Map();
  const frames = new Map();  // frame sequence -> { presented: ts | null, dropped }
  for (const e of reporters) {
    const id = e.id2.local;
    if (e.ph === 'b') { open.set(id, e.args.frame_reporter); continue; }
    const r = open.get(id);
    if (!r) continue;
    open.delete(id);
    const f = frames.get(r.frame_sequence) || { presented: null, dropped: false };
    if (r.state === 'STATE_PRESENTED_ALL' || r.state === 'STATE_PRESENTED_PARTIAL') f.presented = Math.min(f.presented ?? Infinity, e.ts);
    else if (r.state === 'STATE_DROPPED') f.dropped = true;
    frames.set(r.frame_sequence, f);
  }
  const shown = [...frames.values()].filter((f) => f.presented !== null).map((f) => f.presented).sort((a, b) => a - b);
  const dropped = [...frames.values()].filter((f) => f.presented === null && f.dropped).length;
  return { shown, dropped };
}

async function trace(display, name, during) {
  const extra = (process.env.DISPLAY_FRAMES_CATEGORIES || '').split(',').filter(Boolean);
  await browser.startTracing(display, {
    categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink.user_timing', 'viz', ...extra] });
  await display.evaluate(() => performance.mark('display-frames'));  // names the display's renderer in the trace
  const t0 = Date.now();
  await during();
  while (Date.now() - t0 < SECONDS * 1000) await new Promise((r) => setTimeout(r, 100));
  const buffer = await browser.stopTracing();
  fs.writeFileSync(artifactPath(`display-trace-${name}.json`), buffer);
  const events = JSON.parse(buffer.toString()).traceEvents;
  // the display's renderer: the process that made the mark
  const own = events.find((e) => e.name === 'display-frames');
  if (!own) throw new Error('the display renderer is not in the trace');
  const { shown, dropped } = frameTimeline(events, own.pid);
  const gaps = shown.slice(1).map((t, i) => (t - shown[i]) / 1000).sort((a, b) => a - b);
  const span = (shown[shown.length - 1] - shown[0]) / 1e6;
  const over = gaps.filter((g) => g > 1000 / 60 * 1.5).length;
  // the display compositor (a thread of another process): its drawing of each frame
  const draws = events.filter((e) => e.name === 'Display::DrawAndSwap' && e.ph === 'X').map((e) => e.dur / 1000).sort((a, b) => a - b);
  return { fps: (shown.length - 1) / span, p99: quantile(gaps, 0.99), worst: gaps[gaps.length - 1] || 0, over, dropped,
    n: shown.length, draw50: quantile(draws, 0.5), draw99: quantile(draws, 0.99) };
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
  const crowd = await guests(6);

  const rows = [];
  crowd.start();
  rows.push(['mosaic: new posts arriving, pan and zoom, hearts',
    await trace(display, 'mosaic', async () => { await addPhotos(3, 20); })]);
  crowd.stop();

  setSetting(server, 'display_layout', 'single');
  setSetting(server, 'slideshow_interval', '3600');
  await addPhotos(1, 40, true);
  // the portrait on screen, as the organiser's "Afficher" does
  sql(server, "UPDATE posts SET status = 'active' WHERE message = 'photo 40'");
  await display.waitForSelector('.slide.visible.has-backdrop[data-post-id] img.pan-zoom', { timeout: 15000 });
  await display.waitForTimeout(1500);  // the slide's fade ends
  crowd.start();
  // half-way, the organiser shows the next photo: the slides cross-fade
  rows.push(['single: portrait over its blurred copy, pan and zoom, hearts, then the next slide',
    await trace(display, 'single', async () => {
      await new Promise((r) => setTimeout(r, SECONDS * 500));
      sql(server, "UPDATE posts SET status = 'approved' WHERE message = 'photo 40'");
      sql(server, "UPDATE posts SET status = 'active' WHERE message = 'photo 21'");
    })]);
  crowd.stop();

  crowd.close();
  console.log(`1920 x 1080, ${SECONDS} s windows, frames of the display presented on screen, 6 guests reacting 3 times a second`);
  console.log('| layout | frames | frames a second | p99 frame interval (ms) | longest (ms) | intervals over 25 ms | dropped frames | compositor draw p50 / p99 (ms) |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const [name, r] of rows) {
    console.log(`| ${name} | ${r.n} | ${r.fps.toFixed(1)} | ${r.p99.toFixed(1)} | ${r.worst.toFixed(1)} | ${r.over} | ${r.dropped} | ${r.draw50.toFixed(1)} / ${r.draw99.toFixed(1)} |`);
  }
} finally {
  await browser?.close();
  await server.stop();
}
