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

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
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
  const port = await freePort();
  fs.mkdirSync(path.join(home, '.ombrix', 'config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.ombrix', 'config', 'ombrix.ini'), `[General]\nport = ${port}\nenable_logs = false\n`);
  const childEnv = { ...process.env, HOME: home, ...env };
  for (const k of ['DATABASE_URL', 'UPLOAD_FOLDER', 'SYSTEM_FOLDER', 'OMBRIX_DATA_ROOT']) delete childEnv[k];
  const child = spawn(BINARY, ['--headless'], { env: childEnv, stdio: 'ignore' });
  await waitForPort(port, child);
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    home,
    root: path.join(home, '.ombrix'),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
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
