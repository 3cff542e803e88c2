// Reference for the broadcast benchmark: the npm socket.io server sending the
// same display_tick record to every connection once a second.
//
//     node socketio_reference_server.js PORT
//
// Prints "READY" once listening.
const path = require('path');
const { Server } = require(path.join(__dirname, '..', 'node_modules', 'socket.io'));

const port = Number(process.argv[2]);
const io = new Server({ serveClient: false, pingInterval: 25000, pingTimeout: 20000 });

function displayTick() {
  return {
    mode: 'slideshow',
    item: {
      id: 42,
      pseudo: 'Camille',
      message: "Joyeux anniversaire ! Quelle soirée incroyable, merci à tous d'être venus",
      filename: '3f2a9c4e-8b1d-4e5f-9a7c-2d6b8e1f0a3c.jpg',
      filetype: 'image',
      status: 'approved',
      display_order: 7,
      duration: 0.0,
      timestamp: 1718400000.25,
      ip: '192.168.1.23',
      mac: 'd3c1a2b4-5e6f-4a7b-8c9d-0e1f2a3b4c5d',
    },
    current_item_id: 42,
    current_index: 6,
    elapsed_in_slide: 3.0,
    server_ts: Date.now() / 1000,
    settings: {
      slideshow_interval: '8',
      slideshow_enabled: 'true',
      video_paused: 'false',
      blindtest_enabled: 'false',
      blindtest_display_scores: 'false',
      brand_title: 'Ombrix',
    },
  };
}

io.listen(port);
let next = Date.now();
function tick() {
  next += 1000;
  setTimeout(() => {
    io.emit('display_tick', displayTick());
    tick();
  }, Math.max(0, next - Date.now()));
}
tick();
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
console.log('READY');
