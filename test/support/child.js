'use strict';
// Runs a script in a child Windows host, so that a crash or a hang fails one
// test instead of the whole file. The child's stdio are pipes, which work
// for node.exe's children under Wine.
const { spawnSync } = require('node:child_process');

function runChild(source, { args = [], env = {}, timeout = 60000 } = {}) {
  const result = spawnSync(process.execPath, ['--expose-gc', ...args, '-e', source], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout,
  });
  return {
    status: result.status,
    signal: result.signal,
    stdout: result.stdout,
    stderr: result.stderr,
    error: result.error,
  };
}

module.exports = { runChild };
