// Runs the real server for browser tests: a fresh HOME (so a fresh data
// root), a free loopback port in ombrix.ini, and stops it afterwards.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.OMBRIX_BIN || path.resolve(here, '..', '..', 'build', 'ombrix-server');

// A port free on every interface, below the system's range of ephemeral
// ports (32768 and up on Linux), so that no outgoing connection of another
// program takes it between this choice and the server's bind (as the
// end-to-end tests pick theirs).
async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12001);
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once('error', () => resolve(false));
      srv.listen({ port, host: '0.0.0.0', exclusive: true }, () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port');
}

async function waitForPort(port, child, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited ${child.exitCode}`);
    // answered only once the server has started (tables made, clock running)
    const ok = await fetch(`http://127.0.0.1:${port}/static/css/main.css`, { signal: AbortSignal.timeout(500) })
      .then(() => true, () => false);
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('server did not start');
}

export async function startServer(env = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-browser-'));
  fs.mkdirSync(path.join(home, '.ombrix', 'config'), { recursive: true });
  const childEnv = { ...process.env, HOME: home, ...env };
  for (const k of ['DATABASE_URL', 'UPLOAD_FOLDER', 'SYSTEM_FOLDER', 'OMBRIX_DATA_ROOT']) delete childEnv[k];
  let port = 0;
  let child = null;
  const launch = async () => {
    child = spawn(BINARY, ['--headless'], { env: childEnv, stdio: 'ignore' });
    await waitForPort(port, child);
  };
  // Another test server may still take the same port first: the server then
  // stops at once, and starts again on another port.
  for (let attempt = 1; ; attempt++) {
    port = await freePort();
    fs.writeFileSync(path.join(home, '.ombrix', 'config', 'ombrix.ini'), `[General]\nport = ${port}\nenable_logs = false\n`);
    try {
      await launch();
      break;
    } catch (e) {
      if (attempt === 3 || child.exitCode === null) throw e;
    }
  }
  async function halt() {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
  }
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    home,
    root: path.join(home, '.ombrix'),
    // Stops the server and keeps its data root; start() runs it again there,
    // on the same port.
    halt,
    start: launch,
    async stop() {
      await halt();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// Debian's Chromium (or the one named by CHROMIUM), driven by playwright-core.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('chromium not found on PATH');
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
}

// Runs SQL on the server's real SQLite file (through Debian's python3).
export function sql(server, statement, params = []) {
  const script = 'import sqlite3,sys,json\n' +
    'c=sqlite3.connect(sys.argv[1]); c.execute(sys.argv[2], json.loads(sys.argv[3])); c.commit()';
  execFileSync('/usr/bin/python3', ['-c', script, path.join(server.root, 'ombrix.db'), statement, JSON.stringify(params)]);
}

// The rows a query reads from the server's SQLite file, as JSON arrays.
export function rows(server, statement) {
  const script = 'import sqlite3,sys,json\nc=sqlite3.connect(sys.argv[1])\nprint(json.dumps(c.execute(sys.argv[2]).fetchall()))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path.join(server.root, 'ombrix.db'), statement]).toString());
}

export function setSetting(server, key, value) {
  sql(server, 'INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
    [key, value]);
}

// A guest post through the real upload endpoint.
export async function post(server, { pseudo = 'Invité', message = '', file = null } = {}) {
  const form = new FormData();
  form.append('pseudo', pseudo);
  form.append('message', message);
  if (file) form.append('file', new Blob([file.data], { type: file.type }), file.name);
  const res = await fetch(server.url + '/api/v1/upload', { method: 'POST', body: form });
  return res.json();
}

// A phone registers as a blind-test player of `team` and lands on its buzzer.
export async function registerPlayer(server, page, name, team) {
  await page.goto(server.url + '/blindtest/inscription');
  await page.waitForSelector(`.bt-team:text-is("${team}")`);
  await page.fill('#bt-name', name);
  await page.click(`.bt-team:text-is("${team}")`);
  await Promise.all([page.waitForURL(/\/blindtest\/buzzer$/), page.click('#bt-submit')]);
  await page.waitForSelector('#bt-buzzer.buzzer-idle');
  const shown = await page.textContent('#bt-player-name');
  if (shown !== name) throw new Error(`the buzzer page names ${shown}, not ${name}`);
}

// A small uniform PNG picture (no dependency: zlib from node).
export async function pngBytes(width, height, [r, g, b]) {
  const zlib = await import('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const raw = Buffer.concat(Array(height).fill(row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
