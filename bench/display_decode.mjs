// The big screen (1920 x 1080, headless Chromium) showing one 7200 x 5000
// photo, loaded as the original file (as the slides did before: every
// request for the screen's copy answered by /uploads/) and as its
// screen-sized copy (made once beforehand, then stored): the picture's
// decoding through img.decode() (median of a few fresh decodings of the
// bytes the slide loaded) and the browser's memory once the slide shows
// (resident memory of every Chromium process, and the page's own figures
// from the DevTools Performance domain).
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, sql } from '../tests/browser/server.mjs';
import { jpegBytes } from '../tests/browser/media.mjs';

const ROUNDS = Number(process.argv[2] || 5);
const server = await startServer({ SETTINGS_CACHE_TTL_SECONDS: '-1' });

function descendants(root) {
  const parent = new Map();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parent.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  for (const pid of parent.keys()) {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === root) { out.push(pid); break; }
  }
  return out;
}

function chromiumRssMiB() {
  let kib = 0;
  for (const pid of descendants(process.pid)) {
    try {
      if (!/chrom/i.test(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))) continue;
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch { /* gone */ }
  }
  return kib / 1024;
}

async function run(mode) {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    if (mode === 'original') {
      await context.route('**/api/v1/thumbnails/2560/**', (route) =>
        route.continue({ url: route.request().url().replace('/api/v1/thumbnails/2560/', '/uploads/') }));
    }
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(server.url + '/display');
    await page.waitForFunction(() => [...document.querySelectorAll('.slide.visible img')].some((i) => i.naturalWidth > 0),
      null, { timeout: 60000 });
    await page.waitForTimeout(2000);  // painted, and the decoded copy settled
    const rss = chromiumRssMiB();
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const result = await page.evaluate(async (rounds) => {
      const shown = [...document.querySelectorAll('.slide.visible img')].find((i) => i.naturalWidth > 0);
      const blob = await (await fetch(shown.getAttribute('src'))).blob();
      const times = [];
      for (let k = 0; k < rounds; k++) {
        const img = new Image();
        img.src = URL.createObjectURL(blob);
        const t0 = performance.now();
        await img.decode();
        times.push(performance.now() - t0);
        URL.revokeObjectURL(img.src);
      }
      times.sort((a, b) => a - b);
      return { width: shown.naturalWidth, height: shown.naturalHeight, bytes: blob.size, decode: times[times.length >> 1] };
    }, ROUNDS);
    return { mode, ...result, rss, heap: metrics.JSHeapUsedSize / 1048576 };
  } finally {
    await browser.close();
  }
}

try {
  const uploads = path.join(server.root, 'content', 'uploads');
  fs.mkdirSync(uploads, { recursive: true });
  const name = 'bench-36mp.jpg';
  fs.writeFileSync(path.join(uploads, name), jpegBytes({ width: 7200, height: 5000, noise: true, quality: 95, label: '36 MP' }));
  sql(server, "INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)" +
    " VALUES ('bench', '', ?, 'image', 'approved', 1, 0, ?, '10.0.0.1')", [name, Date.now() / 1000]);
  const t0 = Date.now();
  const made = await fetch(server.url + '/api/v1/thumbnails/2560/' + name);
  console.log(`screen copy made on first request: HTTP ${made.status} in ${Date.now() - t0} ms`);
  const rows = [await run('original'), await run('rendition')];
  console.log('| picture loaded | size | bytes | img.decode() median | Chromium RSS | JS heap |');
  console.log('|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.mode} | ${r.width} × ${r.height} | ${(r.bytes / 1048576).toFixed(1)} MiB | ${r.decode.toFixed(1)} ms | ` +
      `${r.rss.toFixed(0)} MiB | ${r.heap.toFixed(1)} MiB |`);
  }
} finally {
  await server.stop();
}
