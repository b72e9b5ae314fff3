'use strict';
// Reads what the test engine recorded, and which engine libraries are
// loaded in this process.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let counter = 0;

// Points the engine's trace at a fresh file and returns a reader for it.
function startTrace() {
  const file = path.join(os.tmpdir(), `engine-trace-${process.pid}-${++counter}.txt`);
  fs.rmSync(file, { force: true });
  process.once('exit', () => fs.rmSync(file, { force: true }));
  process.env.ENGINE_TRACE = file;
  return {
    file,
    lines() {
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
    },
    // Recorded calls without the pointer values of state lines.
    calls() {
      return this.lines().map((line) => line.split('\t'));
    },
    clear() {
      fs.rmSync(file, { force: true });
    },
  };
}

// The base names (lower case) of the DLLs now loaded in this process.
function loadedModules() {
  const report = process.report.getReport();
  return report.sharedObjects.map((p) => path.win32.basename(p).toLowerCase());
}

function isLoaded(file) {
  return loadedModules().includes(path.basename(file).toLowerCase());
}

module.exports = { startTrace, loadedModules, isLoaded };
