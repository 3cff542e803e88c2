// Many guest devices on the live hub at once, for the console's devices
// panel: each is a real Engine.IO WebSocket session with its own device_id
// cookie and its own loopback address (the hub lists devices by address),
// which answers the server's pings and notes when it is told it is banned.
import WebSocket from 'ws';

// 127.1.0.1, 127.1.0.2, … (no .0 and no .255 in the last byte).
export function deviceAddress(i) {
  return `127.1.${Math.floor(i / 254)}.${(i % 254) + 1}`;
}

// Every device of a crowd connects from the same port (its address tells it
// apart), below the range where test servers pick theirs (20000 and up):
// thousands of automatic client ports would otherwise take ports that other
// programs are about to bind.
function devicePort(server) {
  return 10000 + (server.port % 10000);
}

function openOne(server, i) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket`, {
      localAddress: deviceAddress(i),
      localPort: devicePort(server),
      headers: { Cookie: `device_id=dev-${i}` },
      perMessageDeflate: false,
    });
    const device = { ws, id: `dev-${i}`, banned: false, closed: false };
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('0')) ws.send('40');
      else if (text.startsWith('40')) resolve(device);
      else if (text === '2') ws.send('3');
      else if (text.startsWith('42["you_are_banned"')) device.banned = true;
    });
    ws.on('close', () => { device.closed = true; });
    ws.on('error', reject);
  });
}

// Opens n devices, `batch` handshakes at a time.
export async function openDevices(server, n, batch = 200) {
  const devices = [];
  for (let start = 0; start < n; start += batch) {
    const round = [];
    for (let i = start; i < Math.min(n, start + batch); i++) round.push(openOne(server, i));
    devices.push(...await Promise.all(round));
  }
  return {
    devices,
    close() { for (const d of devices) d.ws.terminate(); },
  };
}

// How many descriptors this process may open (the server inherits it).
export async function descriptorLimit() {
  const fs = await import('node:fs');
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return line ? Number(line.split(/\s+/)[3]) : Infinity;
}
