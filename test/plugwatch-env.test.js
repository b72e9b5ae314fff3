'use strict';
// One watch per process, shared by every environment that loads the module:
// a watch started by a worker environment ends with that environment (so
// its worker never calls a thread-safe function that Node has freed), and
// environments that outlive it can watch again. Each case runs in a child
// host.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runHost } = require('./support/watch');

const T = { timeout: 60000 };

// Runs in the child: helpers, then the case's body. argv: plugwatch, devmsg.
const prelude = `
  const { Worker } = require('node:worker_threads');
  const { execFile } = require('node:child_process');
  const [plugwatchPath, devmsgPath] = process.argv.slice(1);
  const plugwatch = require(plugwatchPath);
  const devmsg = (...args) => new Promise((resolve) => execFile(devmsgPath, args,
    { env: { ...process.env, DEVMSG_PID: String(process.pid) } },
    (err, stdout) => resolve((err ? 'status ' + err.code : 'ok') + ' ' + stdout.trim())));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const worker = (source) => new Promise((resolve) => {
    const w = new Worker(source, { eval: true, workerData: plugwatchPath });
    const said = [];
    w.on('message', (m) => said.push(m));
    w.on('exit', (code) => resolve({ code, said }));
  });
  // The main environment watches once more: a window, one arrival, a stop.
  const watchAgain = async () => {
    let calls = 0;
    const afterEnd = { start: plugwatch.start(() => calls++), window: await devmsg('wait') };
    const events = await devmsg('arrival');
    await sleep(200);
    const stopped = plugwatch.stop();
    const gone = await devmsg('gone');
    return { afterEnd, events, calls, stopped, gone };
  };
`;

// What watchAgain gives when the watch was Idle at once and works: the
// ended environment waited for its watch to end.
const WATCHED_AGAIN = {
  afterEnd: { start: true, window: 'ok ' },
  events: 'ok 1',
  calls: 1,
  stopped: true,
  gone: 'ok ',
};

async function runCase(body) {
  const result = await runHost(`${prelude}(async () => { ${body} })().catch((e) => { console.error(e); process.exit(3); });`, {
    args: [paths.plugwatch, paths.devmsg],
  });
  assert.equal(result.stderr, '');
  assert.equal(result.code, 0, result.stdout);
  return JSON.parse(result.stdout);
}

for (const [when, waitForWindow] of [['running', true], ['starting', false]]) {
  test(`a watch ends with the worker environment that started it while ${when}, and the process can watch again`, T, async () => {
    const outcome = await runCase(`
      const ended = await worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        const plugwatch = require(workerData);
        parentPort.postMessage(plugwatch.start(() => parentPort.postMessage('called')));
        ${waitForWindow ? "setTimeout(() => process.exit(0), 500);" : 'process.exit(0);'}
      \`);
      console.log(JSON.stringify({ worker: ended, ...(await watchAgain()) }));
    `);
    const { worker, ...again } = outcome;
    assert.deepEqual(worker, { code: 0, said: [true] });
    assert.deepEqual(again, WATCHED_AGAIN);
  });
}

// Node frees an ending environment's thread-safe function right after its
// clean-up hooks, so the worker must be done with it before the watch shows
// Idle. One round shows a late use of the freed function only now and then;
// thirty environments made and ended back to back reuse that memory at
// once, so that such a use crashes the host.
test('thirty worker environments in a row each start a watch and end at once; each finds the watch idle, and the process can watch again', T, async () => {
  const outcome = await runCase(`
    const rounds = [];
    for (let i = 0; i < 30; i++) {
      rounds.push(await worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        const plugwatch = require(workerData);
        parentPort.postMessage(plugwatch.start(() => {}));
        process.exit(0);
      \`));
    }
    console.log(JSON.stringify({ rounds, ...(await watchAgain()) }));
  `);
  assert.deepEqual(outcome, { rounds: Array(30).fill({ code: 0, said: [true] }), ...WATCHED_AGAIN });
});

test('two environments share one watch: the second cannot start another, either can stop it, the callback runs where start was called', T, async () => {
  const outcome = await runCase(`
    let mainCalls = 0;
    const started = plugwatch.start(() => mainCalls++);
    await devmsg('wait');
    const other = await worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const plugwatch = require(workerData);
      parentPort.postMessage(plugwatch.start(() => parentPort.postMessage('called')));
      parentPort.postMessage(plugwatch.stop());
    \`);
    const gone = await devmsg('gone');
    const again = plugwatch.start(() => mainCalls++);
    await devmsg('wait');
    await devmsg('arrival', '2');
    await sleep(200);
    plugwatch.stop();
    await devmsg('gone');
    console.log(JSON.stringify({ started, other, gone, again, mainCalls }));
  `);
  assert.deepEqual(outcome, {
    started: true,
    other: { code: 0, said: [false, true] },
    gone: 'ok ',
    again: true,
    mainCalls: 2,
  });
});

test('an environment whose initialisation failed part-way still takes its watch with it', T, async () => {
  // Setting "stop" throws, so the initialisation ends after "start" was set:
  // that start() must still belong to an environment whose end is watched.
  const outcome = await runCase(`
    const ended = await worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const exports = {};
      Object.defineProperty(exports, 'stop', { set() { throw new Error('no stop'); } });
      const m = { exports };
      try { process.dlopen(m, workerData); } catch (err) { parentPort.postMessage(err.message); }
      parentPort.postMessage(m.exports.start(() => {}));
      setTimeout(() => process.exit(0), 500);
    \`);
    const afterEnd = { start: plugwatch.start(() => {}), window: await devmsg('wait') };
    plugwatch.stop();
    const gone = await devmsg('gone');
    console.log(JSON.stringify({ worker: ended, afterEnd, gone }));
  `);
  assert.deepEqual(outcome, {
    worker: { code: 0, said: ['no stop', true] },
    afterEnd: { start: true, window: 'ok ' },
    gone: 'ok ',
  });
});
