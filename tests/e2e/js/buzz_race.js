// Many players buzzing at once: one npm socket.io-client connection per
// session id, all connected first, then every buzz sent in one go.
//
//     node buzz_race.js '<json>'
//
// The JSON gives url and session_ids. Once every connection has its reply
// (and a short quiet time has passed for late duplicates), prints one JSON
// line: connected, and per connection (in the order of session_ids) the
// replies, how many state records and buzzer_activated it received after
// the buzzes, and the last state record's paused and current_buzzer.
const path = require('path');
const { io } = require(path.join(__dirname, '..', '..', '..', 'node_modules', 'socket.io-client'));

const plan = JSON.parse(process.argv[2]);
const QUIET_MS = 500;
const players = plan.session_ids.map((id) => ({ id, socket: null, replies: [], states: 0, activated: 0, state: null }));

// Exits once the line is written out (a pipe takes 64 KiB at a time).
function print(value) {
  process.stdout.write(JSON.stringify(value) + '\n', () => process.exit(0));
}
function fail(message) { print({ error: message }); }
setTimeout(() => fail('overall time-out'), 60000);

let connected = 0;
let buzzed = false;
for (const p of players) {
  const s = io(plan.url, { transports: ['websocket'], reconnection: false, forceNew: true, timeout: 20000 });
  p.socket = s;
  s.on('connect', () => { if (++connected === players.length) race(); });
  s.on('connect_error', (e) => fail('connect_error ' + e.message));
  s.on('blindtest_state_changed', (st) => {
    if (buzzed) { p.states += 1; p.state = { paused: st.paused, current_buzzer: st.current_buzzer }; }
  });
  s.on('blindtest_buzzer_activated', () => { if (buzzed) p.activated += 1; });
  s.on('blindtest_buzz_response', (r) => { p.replies.push(r.message); check(); });
  s.on('blindtest_require_registration', () => { p.replies.push('require_registration'); check(); });
}

function race() {
  buzzed = true;
  for (const p of players) p.socket.emit('blindtest_buzz', { session_id: p.id });
}

let finishing = false;
function check() {
  if (finishing || !players.every((p) => p.replies.length > 0)) return;
  finishing = true;
  setTimeout(() => {
    const out = players.map(({ replies, states, activated, state }) => ({ replies, states, activated, state }));
    print({ connected, players: out });
  }, QUIET_MS);
}
