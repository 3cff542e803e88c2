// The console's feed with N posts stored (a third pending, approved and
// rejected each), in headless Chromium: from the login to every card in the
// page, then one refresh as a playlist_changed brings it (fetch, merge by
// post id, layout), when nothing changed and when one post changed.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer, launchBrowser } from '../tests/browser/server.mjs';

const N = Number(process.argv[2] || 3000);
const ROUNDS = Number(process.argv[3] || 20);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const server = await startServer({ ADMIN_PASSWORD: 'bench-pass', SECRET_KEY: 'bench-key' });
let browser = null;
try {
  execFileSync('/usr/bin/python3', ['-c', `
import sqlite3, sys
n = int(sys.argv[2])
c = sqlite3.connect(sys.argv[1])
c.executemany("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)"
              " VALUES (?, ?, 'none', 'text', ?, ?, 0, ?, '10.0.0.1')",
              [("invité %d" % i, "message numéro %d" % i, ("pending", "approved", "rejected")[i % 3], i, 1.7e9 + i)
               for i in range(n)])
c.commit()`, path.join(server.root, 'ombrix.db'), String(N)]);
  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1366, height: 800 } })).newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'bench-pass');
  const t0 = Date.now();
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
  await page.waitForFunction((n) => document.querySelectorAll('.feed-card').length === n, N, { timeout: 120000 });
  const first = Date.now() - t0;

  const measure = (change) => page.evaluate(async ({ rounds, change }) => {
    const out = [];
    for (let k = 0; k < rounds; k++) {
      const t = performance.now();
      const body = await (await fetch('/api/v1/admin/posts')).json();
      if (change) body.posts[k % body.posts.length].message += ' (modifié)';
      window.Ombrix.admin.feed.merge(body.posts);
      void document.body.offsetHeight;
      out.push(performance.now() - t);
    }
    return out;
  }, { rounds: ROUNDS, change });
  const same = await measure(false);
  const one = await measure(true);
  console.log(`posts: ${N}`);
  console.log('| step | median (ms) |');
  console.log('|---|---:|');
  console.log(`| login → every card in the page | ${first} |`);
  console.log(`| refresh, nothing changed | ${median(same).toFixed(1)} |`);
  console.log(`| refresh, one post changed | ${median(one).toFixed(1)} |`);
} finally {
  await browser?.close();
  await server.stop();
}
