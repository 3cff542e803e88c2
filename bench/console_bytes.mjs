// The console with N photo posts (12-megapixel JPEGs made here, one per
// post), in headless Chromium: bytes transferred and time from opening the
// console to its first full paint (every picture in view decoded, the
// network quiet), as the console loaded the originals before and with the
// thumbnails now (made on first request, then already stored).
// "Before" is the same page with each thumbnail request answered by the
// original file, as the cards used to ask for it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser } from '../tests/browser/server.mjs';
import { jpegBytes } from '../tests/browser/media.mjs';

const N = Number(process.argv[2] || 500);
const server = await startServer({ ADMIN_PASSWORD: 'bench-pass', SECRET_KEY: 'bench-key' });
let browser = null;

function seed() {
  const uploads = path.join(server.root, 'content', 'uploads');
  fs.mkdirSync(uploads, { recursive: true });
  // a few different 4000 x 3000 photos, noisy as a real one, each stored under N names
  const photos = [[40, 90, 200], [30, 150, 120], [120, 60, 180], [200, 140, 60]].map((rgb, i) =>
    jpegBytes({ width: 4000, height: 3000, rgb, label: 'photo ' + i, noise: true, quality: 90 }));
  const names = [];
  for (let i = 0; i < N; i++) {
    const name = `bench-${String(i).padStart(4, '0')}.jpg`;
    fs.writeFileSync(path.join(uploads, name), photos[i % photos.length]);
    names.push(name);
  }
  execFileSync('/usr/bin/python3', ['-c', `
import sqlite3, sys, json
c = sqlite3.connect(sys.argv[1])
c.executemany("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)"
              " VALUES (?, ?, ?, 'image', ?, ?, 0, ?, '10.0.0.1')",
              [("invité %d" % i, "photo %d" % i, n, ("pending", "approved", "rejected")[i % 3], i, 1.7e9 + i)
               for i, n in enumerate(json.loads(sys.argv[2]))])
c.commit()`, path.join(server.root, 'ombrix.db'), JSON.stringify(names)]);
  return photos.reduce((a, p) => a + p.length, 0) / photos.length;
}

async function login(context) {
  const page = await context.newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'bench-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
  await page.close();
}

// Opens the console in a fresh browser profile; bytes and time to the first full paint.
async function measure(originals) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 800 } });
  await login(context);
  if (originals) {
    await context.route(/\/api\/v1\/thumbnails\/\d+\//, (route) =>
      route.continue({ url: route.request().url().replace(/\/api\/v1\/thumbnails\/\d+\//, '/uploads/') }));
  }
  const page = await context.newPage();
  const sizes = [];
  let pending = 0;
  let lastActivity = Date.now();
  page.on('request', () => { pending++; lastActivity = Date.now(); });
  const done = async (r) => {
    pending--; lastActivity = Date.now();
    try {
      const s = await r.sizes();
      sizes.push({ url: r.url(), bytes: s.responseBodySize + s.responseHeadersSize });
    } catch (e) { /* failed request */ }
  };
  page.on('requestfinished', done);
  page.on('requestfailed', () => { pending--; lastActivity = Date.now(); });
  const t0 = Date.now();
  await page.goto(server.url + '/admin');
  await page.waitForFunction((n) => document.querySelectorAll('.feed-card').length === n, N, { timeout: 120000 });
  // every picture in view decoded
  await page.waitForFunction(() => [...document.querySelectorAll('.feed-card img')].every((img) => {
    const r = img.getBoundingClientRect();
    const inView = r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
    return !inView || (img.complete && img.naturalWidth > 0);
  }), null, { timeout: 300000, polling: 50 });
  const painted = Date.now() - t0;
  while (pending > 0 || Date.now() - lastActivity < 500) await new Promise((r) => setTimeout(r, 50));
  const broken = await page.evaluate(() => [...document.querySelectorAll('.feed-card img')].filter((i) => i.complete && !i.naturalWidth).length);
  await context.close();
  const pictures = sizes.filter((s) => /\/(uploads|thumbnails)\//.test(s.url));
  const sum = (xs) => xs.reduce((a, s) => a + s.bytes, 0);
  return { painted, total: sum(sizes), pictureBytes: sum(pictures), pictures: pictures.length, broken };
}

try {
  const average = seed();
  browser = await launchBrowser();
  const before = await measure(true);
  const cold = await measure(false);
  const warm = await measure(false);
  const mb = (b) => (b / 1e6).toFixed(2);
  console.log(`posts: ${N} photos of 4000 x 3000 (${mb(average)} MB each on average)`);
  console.log('| console | to first full paint (ms) | bytes transferred (MB) | of which pictures (MB) | pictures fetched | broken |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const [name, m] of [['before: originals', before], ['thumbnails, made on request', cold], ['thumbnails, already stored', warm]]) {
    console.log(`| ${name} | ${m.painted} | ${mb(m.total)} | ${mb(m.pictureBytes)} | ${m.pictures} | ${m.broken} |`);
  }
  console.log(`bytes after / before: ${(cold.total / before.total).toFixed(4)} (made on request), ${(warm.total / before.total).toFixed(4)} (stored)`);
} finally {
  await browser?.close();
  await server.stop();
}
