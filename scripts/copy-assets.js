// Copies the browser assets installed by npm into the built-in static folder
// (app/static), where the pages load them from the server itself: the venue
// network has no Internet access. The copies are not committed.
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const modules = path.join(root, 'node_modules');
const stat = path.join(root, 'app', 'static');

function copy(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.cpSync(from, to, { recursive: true });
}

// Socket.IO browser client, in a folder of its own
const sioDist = path.join(modules, 'socket.io-client', 'dist');
for (const f of ['socket.io.min.js', 'socket.io.min.js.map']) {
  if (fs.existsSync(path.join(sioDist, f))) copy(path.join(sioDist, f), path.join(stat, 'vendor', 'socket.io', f));
}

// Icon font: icons/css/all.min.css and icons/webfonts/
const fa = path.join(modules, '@fortawesome', 'fontawesome-free');
copy(path.join(fa, 'css', 'all.min.css'), path.join(stat, 'icons', 'css', 'all.min.css'));
copy(path.join(fa, 'webfonts'), path.join(stat, 'icons', 'webfonts'));
