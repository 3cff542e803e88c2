// The console's devices panel with N guest devices really connected (each
// from its own loopback address), in headless Chromium: the time from asking
// for the list to its first rows painted, the panel's own work per new list
// and per scroll step, against building every row of the list at once.
import { performance } from 'node:perf_hooks';
import { startServer, launchBrowser } from '../tests/browser/server.mjs';
import { openDevices } from '../tests/browser/devices.mjs';

const N = Number(process.argv[2] || 5000);
const ROUNDS = Number(process.argv[3] || 30);

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))]; };

const server = await startServer({ ADMIN_PASSWORD: 'bench-pass', SECRET_KEY: 'bench-key' });
let crowd = null;
let browser = null;
try {
  const t0 = performance.now();
  crowd = await openDevices(server, N);
  const opened = performance.now() - t0;
  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1366, height: 800 } })).newPage();
  await page.goto(server.url + '/login');
  await page.fill('#password', 'bench-pass');
  await Promise.all([page.waitForURL(/\/admin$/), page.click('button[type=submit]')]);
  await page.waitForFunction((n) => document.getElementById('devices-count').textContent === String(n), N, { timeout: 60000 });

  const result = await page.evaluate(async ({ n, rounds }) => {
    const O = window.Ombrix;
    const list = O.admin.security.devices;
    const socket = O.admin.socket;
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const arrival = [];
    for (let k = 0; k < rounds; k++) {
      const t = performance.now();
      const got = new Promise((r) => socket.once('admin_clients_list', r));
      socket.emit('admin_get_clients');
      await got;
      await frame();
      await frame();
      arrival.push(performance.now() - t);
    }
    const items = list.items.slice();
    const setItems = [];
    for (let k = 0; k < rounds; k++) {
      const copy = items.map((c) => ({ ...c }));
      const t = performance.now();
      list.setItems(copy);
      list.render();
      void list.viewport.offsetHeight;
      setItems.push(performance.now() - t);
    }
    const scroll = [];
    const viewport = list.viewport;
    for (let k = 0; k < rounds * 4; k++) {
      const t = performance.now();
      viewport.scrollTop = Math.floor((k * 7919) % Math.max(1, viewport.scrollHeight - viewport.clientHeight));
      list.render();
      void viewport.offsetHeight;
      scroll.push(performance.now() - t);
    }
    // The reference: every row made and laid out at once.
    const full = [];
    for (let k = 0; k < Math.min(rounds, 10); k++) {
      const t = performance.now();
      const box = document.createElement('div');
      for (const c of items) {
        const row = list.create();
        list.fill(row, c);
        box.append(row);
      }
      viewport.after(box);
      void box.offsetHeight;
      full.push(performance.now() - t);
      box.remove();
    }
    return { arrival, setItems, scroll, full, rendered: list.renderedCount(), n };
  }, { n: N, rounds: ROUNDS });

  const row = (name, xs) => console.log(`| ${name} | ${median(xs).toFixed(2)} | ${p95(xs).toFixed(2)} |`);
  console.log(`devices: ${N} (opened in ${(opened / 1000).toFixed(1)} s); rows in the page: ${result.rendered}`);
  console.log('| step | median (ms) | p95 (ms) |');
  console.log('|---|---:|---:|');
  row('ask for the list → first rows painted (hub, JSON, panel)', result.arrival);
  row('panel: a new list of every device shown', result.setItems);
  row('panel: one scroll step', result.scroll);
  row('reference: every row built and laid out', result.full);
} finally {
  await browser?.close();
  crowd?.close();
  await server.stop();
}
