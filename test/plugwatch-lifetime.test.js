'use strict';
// The module file's life in the host: an environment that ends while
// another program keeps the watch window busy, two copies of the file in
// one process, and a load after the file was unloaded and its address taken
// by something else. Each case runs in a child host, since the faults these
// guard against end the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths');
const { readPe } = require('./support/pe');
const { scratchDir } = require('./support/scratch');
const { runHost } = require('./support/watch');

// Runs in the child: helpers, then the case's body. argv: plugwatch,
// devmsg, squat, then the case's own.
const prelude = `
  const { Worker } = require('node:worker_threads');
  const { execFile } = require('node:child_process');
  const path = require('node:path');
  const [plugwatchPath, devmsgPath, squatPath, ...caseArgs] = process.argv.slice(1);
  const devmsg = (...args) => new Promise((resolve) => execFile(devmsgPath, args,
    { env: { ...process.env, DEVMSG_PID: String(process.pid) }, maxBuffer: 1 << 20 },
    (err, stdout) => resolve((err ? 'status ' + err.code : 'ok') + ' ' + stdout.trim())));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const loaded = (file) => process.report.getReport().sharedObjects
    .some((s) => s.toLowerCase() === file.toLowerCase());
  async function untilUnloaded(file) {
    for (let i = 0; i < 2000 && loaded(file); ++i) await sleep(10);
    return !loaded(file);
  }
  // A worker environment that runs \`source\` with workerData = plugwatch.
  function worker(source) {
    const w = new Worker(source, { eval: true, workerData: plugwatchPath });
    const said = [];
    const waiters = [];
    w.on('message', (m) => { said.push(m); waiters.splice(0).forEach((f) => f()); });
    w.exited = new Promise((resolve) => w.on('exit', resolve));
    w.said = said;
    w.until = async (m) => { while (!said.includes(m)) await new Promise((r) => waiters.push(r)); };
    return w;
  }
  // One watch of \`pw\` from start to end: window, two arrivals, calls.
  async function watchOnce(pw) {
    let calls = 0;
    const started = pw.start(() => calls++);
    const window = await devmsg('wait');
    const events = await devmsg('arrival', '2');
    await sleep(300);
    const stopped = pw.stop();
    const gone = await devmsg('gone');
    return { started, window, events, calls, stopped, gone };
  }
  const oneWatch = { started: true, window: 'ok ', events: 'ok 1', calls: 2, stopped: true, gone: 'ok ' };
`;

async function runCase(body, { args = [], timeout = 60000 } = {}) {
  const script = `${prelude}
    const assert = require('node:assert/strict');
    (async () => { ${body} })().then(() => console.log('done'),
      (e) => { console.error(e); process.exit(3); });`;
  const result = await runHost(script, { args: [paths.plugwatch, paths.devmsg, paths.squat, ...args], timeout });
  assert.deepEqual(result, { code: 0, stdout: 'done', stderr: '' });
}

test('an environment that ends behind a busy window leaves the watch to end safely, and the module can be loaded again', { timeout: 150000 }, async () => {
  // Four senders queue 1.2 million sent messages to the window without
  // waiting (wParam 7, which calls nothing); its thread handles them before
  // the posted WM_CLOSE, so the watch cannot end for many seconds. The
  // worker environment, the only one that loaded the module, is terminated
  // in the middle of that.
  await runCase(`
    const w = worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const plugwatch = require(workerData);
      parentPort.postMessage(plugwatch.start(() => {}));
    \`);
    await w.until(true);
    assert.equal(await devmsg('wait'), 'ok ');
    const backlog = devmsg('backlog', '4', '300000', '7');
    await sleep(1000);
    await w.terminate();
    assert.equal(await devmsg('wait', '1'), 'ok ', 'terminate() returned while the window was busy');
    assert.equal(await backlog, 'ok queued 1200000');
    assert.equal(await devmsg('gone', '120000'), 'ok ', 'the watch ended once the backlog was handled');
    // The watch's thread ran to its end in a module that stayed loaded for
    // it, and then let it go.
    assert.ok(await untilUnloaded(plugwatchPath), 'the module is unloaded at last');
    assert.deepEqual(await watchOnce(require(plugwatchPath)), oneWatch);
  `, { timeout: 140000 });
});

test('two copies of the module file in one process each run their own watch', { timeout: 60000 }, async () => {
  const dir = scratchDir('plugwatch-copies');
  for (const name of ['a.node', 'b.node']) fs.copyFileSync(paths.plugwatch, path.join(dir, name));
  await runCase(`
    const a = require(path.join(caseArgs[0], 'a.node'));
    const b = require(path.join(caseArgs[0], 'b.node'));
    assert.deepEqual(await watchOnce(a), oneWatch, 'copy A');
    assert.deepEqual(await watchOnce(b), oneWatch, 'copy B, after A registered the window class');
    assert.deepEqual(await watchOnce(a), oneWatch, 'copy A again');
  `, { args: [dir] });
});

test('a module loaded again after an unload, at another address, makes a working window', { timeout: 60000 }, async () => {
  const { imageBase, sizeOfImage } = readPe(paths.plugwatch);
  await runCase(`
    // Only a worker loads the module; it watches once and ends.
    const w = worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const plugwatch = require(workerData);
      parentPort.postMessage(plugwatch.start(() => parentPort.postMessage('called')));
      parentPort.on('message', () => { plugwatch.stop(); parentPort.close(); });
    \`);
    await w.until(true);
    assert.equal(await devmsg('wait'), 'ok ');
    assert.equal(await devmsg('arrival'), 'ok 1');
    await w.until('called');
    w.postMessage('stop');
    assert.equal(await w.exited, 0);
    assert.equal(await devmsg('gone'), 'ok ');
    assert.ok(await untilUnloaded(plugwatchPath), 'the module is unloaded with its environment');
    // Something else now lives where the module was.
    assert.equal(require(squatPath).occupy(Number(caseArgs[0]), Number(caseArgs[1])), true);
    assert.deepEqual(await watchOnce(require(plugwatchPath)), oneWatch);
  `, { args: [imageBase, sizeOfImage] });
});
