'use strict';
// Worker environments and luahost: a worker that is terminated, or ends
// itself, in the middle of a call ends alone; workers that come and go
// together hand the module over without tearing the process down. Each case
// runs in a child host, where a crash shows as a bad exit.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runChild } = require('./support/child');

const CHILD = { timeout: 90000 };
const IN_USE = 'luahost is in use by another JavaScript environment of this process';

// A chunk that keeps the engine busy for well over 150 ms.
const LONG = 'local x = 0 for i = 1, 3e7 do x = x + i % 7 end';

// What the worker does once it has an object `lua`; `stop` is when the main
// thread terminates it, counted from its first message (null: never).
const CASES = [
  ['loops reset()', 'for (;;) lua.reset();', 100],
  ['loops a reset(1) that throws', 'for (;;) { try { lua.reset(1); } catch {} }', 100],
  ['loops a dostring that returns a table', 'for (;;) lua.dostring("return {1, \'s\'}");', 100],
  ['runs a long chunk that returns a table', `lua.dostring(${JSON.stringify(`${LONG} return {1, 's'}`)});`, 150],
  ['runs a long chunk that returns a string', `lua.dostring(${JSON.stringify(`${LONG} return string.rep('s', 1000)`)});`, 150],
  ['ends itself from a chunk that then returns a table', 'lua.dostring(\'_luajs("process.exit(0)") return {1}\');', null],
  // The constructor under the same ending.
  ['loops new()', 'for (;;) require(workerData.luahost).new(workerData.engine).free();', 100],
];

for (const [what, work, stop] of CASES) {
  test(`a worker that ${what} ends alone; the main thread goes on and may take the module`, CHILD, () => {
    const source = `
      const { Worker } = require('node:worker_threads');
      const workerData = { luahost: ${JSON.stringify(paths.luahost)}, engine: ${JSON.stringify(paths.engine)} };
      const w = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        globalThis.require = require;
        const lua = require(workerData.luahost).new(workerData.engine);
        parentPort.postMessage('started');
        ${work.replace(/[`\\$]/g, '\\$&')}
      \`, { eval: true, workerData });
      w.on('message', () => { if (${stop} !== null) setTimeout(() => w.terminate(), ${stop}); });
      w.on('error', (err) => console.log('worker error: ' + err.message));
      w.on('exit', () => setTimeout(() => {
        // The ended worker handed the module back.
        const lua = require(workerData.luahost).new(workerData.engine);
        console.log('main went on: ' + lua.dostring('return 7'));
      }, 50));
    `;
    const child = runChild(source, CHILD);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), 'main went on: 7');
  });
}

test('workers that start together, round after round, each get the module or the documented refusal', CHILD, () => {
  const ROUNDS = 8;
  const source = `
    const { Worker } = require('node:worker_threads');
    const workerData = { luahost: ${JSON.stringify(paths.luahost)}, engine: ${JSON.stringify(paths.engine)} };
    const code = \`
      const { parentPort, workerData } = require('node:worker_threads');
      try {
        parentPort.postMessage(require(workerData.luahost).new(workerData.engine).dostring('return 1'));
      } catch (err) {
        parentPort.postMessage(err.constructor.name + ': ' + err.message);
      }
    \`;
    const one = () => new Promise((resolve) => {
      const w = new Worker(code, { eval: true, workerData });
      let outcome = 'no message';
      w.on('message', (m) => (outcome = m));
      w.on('error', (err) => (outcome = 'worker error: ' + err.message));
      w.on('exit', () => resolve(outcome));
    });
    (async () => {
      const rounds = [];
      for (let r = 0; r < ${ROUNDS}; r++) rounds.push(await Promise.all([one(), one(), one(), one()]));
      console.log(JSON.stringify(rounds));
    })();
  `;
  const child = runChild(source, CHILD);
  assert.equal(child.status, 0, child.stderr);
  const rounds = JSON.parse(child.stdout);
  assert.equal(rounds.length, ROUNDS);
  // Node's own loader: a require that meets the unload of the module file by
  // an environment that is just ending finds the file still loaded but no
  // longer registered with Node. It is a thrown error like the refusal.
  const unregistered = /^Error: Module did not self-register/;
  for (const outcomes of rounds) {
    for (const outcome of outcomes) {
      assert.ok(outcome === 1 || outcome === `Error: ${IN_USE}` || unregistered.test(outcome), String(outcome));
    }
    // Every worker of the round before has ended, so someone gets it, unless
    // the load itself met that unload.
    const raced = outcomes.some((outcome) => unregistered.test(outcome));
    assert.ok(outcomes.includes(1) || raced, JSON.stringify(outcomes));
  }
});
