'use strict';
// Scratch folders with copies of the test engine, and a bounded wait for the
// garbage collector. A copy under a name of its own lets isLoaded() speak
// for one object without other objects' loads of engine.dll in the way.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./paths');

// A fresh folder under the host's temp folder; removed at process exit
// (a library still loaded there may keep its file, which is harmless).
function scratchDir(label) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${label}-`));
  process.on('exit', () => {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {}
  });
  return dir;
}

let copies = 0;

// A copy of engine.dll (or `from`) at `dir/name`, the name made unique
// when not given.
function copyEngine(dir, name = `engine-${process.pid}-${++copies}.dll`, from = paths.engine) {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.copyFileSync(from, file);
  return file;
}

// Collects garbage until `done()` holds, or gives up after `rounds`. Node
// runs the finalisers of wrapped objects after the collection, from the
// event loop, so each round yields to it before the test looks.
async function collectUntil(done, rounds = 50) {
  for (let i = 0; i < rounds; ++i) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (done()) return true;
  }
  return false;
}

module.exports = { scratchDir, copyEngine, collectUntil };
