// A scripted npm socket.io-client for the end-to-end tests.
//
//     node client.js '<json>'
//
// The JSON gives: url, transports (e.g. ["polling", "websocket"] or
// ["websocket"]), cookie (sent as the Cookie header, optional) and steps,
// run in order once connected:
//   {"emit": name, "data": x}     send an event (without argument when no data)
//   {"ack": name, "data": x}      send an event and wait for its acknowledgement
//   {"wait": name}                wait for an event (already received or to come)
//   {"ready": true}               print "READY" on its own line
//   {"waitDisconnect": true}      wait until the server ends the connection
//   {"sleep": ms}
//   {"close": true}               disconnect from the client side
// Prints one JSON line: connected, id, transport, upgraded, connectError,
// events ([name, arg] in order of receipt), disconnectReason, error.
const path = require('path');
const { io } = require(path.join(__dirname, '..', '..', '..', 'node_modules', 'socket.io-client'));

const plan = JSON.parse(process.argv[2]);
const STEP_TIMEOUT = plan.timeout || 5000;
const result = { connected: false, id: null, transport: null, upgraded: false, connectError: null, events: [],
                 disconnectReason: null, error: null };
const waiters = [];

function finish() {
  result.transport = socket.io.engine ? socket.io.engine.transport.name : result.transport;
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}

function until(test, what) {
  return new Promise((resolve, reject) => {
    if (test()) return resolve();
    const timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), STEP_TIMEOUT);
    waiters.push(() => {
      if (!test()) return false;
      clearTimeout(timer);
      resolve();
      return true;
    });
  });
}

function poke() {
  for (let i = waiters.length - 1; i >= 0; --i) if (waiters[i]()) waiters.splice(i, 1);
}

const options = { transports: plan.transports, reconnection: false, forceNew: true, timeout: STEP_TIMEOUT };
if (plan.cookie) options.extraHeaders = { Cookie: plan.cookie };
const socket = io(plan.url, options);

socket.io.on('open', () => {
  result.transport = socket.io.engine.transport.name;
  socket.io.engine.on('upgrade', (t) => {
    result.upgraded = true;
    result.transport = t.name;
    poke();
  });
});
socket.onAny((name, arg) => {
  result.events.push([name, arg === undefined ? null : arg]);
  poke();
});
socket.on('disconnect', (reason) => {
  result.disconnectReason = reason;
  poke();
});
socket.on('connect_error', (err) => {
  result.connectError = err.message;
  finish();
});

socket.on('connect', async () => {
  result.connected = true;
  result.id = socket.id;
  try {
    if (plan.transports.includes('polling') && plan.transports.includes('websocket'))
      await until(() => result.upgraded, 'the upgrade');
    for (const step of plan.steps || []) {
      if (step.emit !== undefined) {
        if ('data' in step) socket.emit(step.emit, step.data);
        else socket.emit(step.emit);
      } else if (step.ack !== undefined) {
        if ('data' in step) await socket.timeout(STEP_TIMEOUT).emitWithAck(step.ack, step.data);
        else await socket.timeout(STEP_TIMEOUT).emitWithAck(step.ack);
      } else if (step.wait !== undefined) {
        await until(() => result.events.some((e) => e[0] === step.wait), step.wait);
      } else if (step.ready) {
        process.stdout.write('READY\n');
      } else if (step.waitDisconnect) {
        await until(() => result.disconnectReason !== null, 'the disconnect');
      } else if (step.sleep !== undefined) {
        await new Promise((r) => setTimeout(r, step.sleep));
      } else if (step.close) {
        socket.disconnect();
      }
    }
  } catch (e) {
    result.error = e.message;
  }
  finish();
});

setTimeout(() => {
  result.error = result.error || 'overall time-out';
  finish();
}, 4 * STEP_TIMEOUT + 10000);
