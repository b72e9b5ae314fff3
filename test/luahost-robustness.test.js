'use strict';
// What a chunk or its host may do to luahost without taking the process
// down: a registry that raises on lookups, a worker terminated in the middle
// of a chunk that sends output or evaluates JavaScript. Each case runs in a
// child host, where a crash shows as a bad exit.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runChild } = require('./support/child');
const { scratchDir, copyEngine } = require('./support/scratch');

const CHILD = { timeout: 90000 };

test('a registry whose lookups raise makes results and failure reports fail cleanly, also in a nested dostring', CHILD, () => {
  // Removing the module's entries and giving the registry an __index that
  // raises: every lookup of them now raises.
  const sabotage = `local r = debug.getregistry()
    for k in pairs(r) do if type(k) == "string" and k:find("^luahost") then r[k] = nil end end
    debug.setmetatable(r, {__index = function() error("lookup refused") end})`;
  const source = `
    const electron = { sent: [] };
    const load = require;
    globalThis.require = (n) => n === 'electron' ? { ipcRenderer: { send: (c, a) => electron.sent.push(a) } } : load(n);
    const luahost = load(${JSON.stringify(paths.luahost)});
    const outcome = {};
    const attempt = (name, fn) => {
      try { outcome[name] = { value: fn() }; } catch (err) { outcome[name] = { error: err.message }; }
    };
    const a = luahost.new(${JSON.stringify(paths.engine)});
    attempt('table', () => a.dostring(${JSON.stringify(sabotage)} + ' return {1}'));
    attempt('failure', () => a.dostring('error("the chunk failed")'));
    attempt('number', () => a.dostring('return 7'));
    const b = luahost.new(${JSON.stringify(paths.engine)});
    globalThis.A = a;
    attempt('nested', () => b.dostring('local v, s = _luajs("A.dostring(\\'return {2}\\'); 1") return s'));
    outcome.sent = electron.sent;
    console.log(JSON.stringify(outcome));
  `;
  const child = runChild(source, CHILD);
  assert.equal(child.status, 0, child.stderr);
  const outcome = JSON.parse(child.stdout);
  assert.match(outcome.table.error, /lookup refused/);
  assert.deepEqual(outcome.failure, {}, 'the failure report failed quietly: undefined, nothing thrown');
  assert.deepEqual(outcome.number, { value: 7 });
  // The inner conversion threw into the JavaScript that _luajs ran.
  assert.deepEqual(outcome.nested, { value: 22 });
  // The failure report could not run, so the string error value was sent by
  // the module's own fallback.
  assert.equal(outcome.sent.length, 1);
  assert.match(outcome.sent[0][0], /the chunk failed/);
});

for (const [what, chunk] of [
  ['sends output', 'for i = 1, 3000000 do _luastdout("x") end return 1'],
  ['evaluates JavaScript', 'for i = 1, 300000 do _luajs("[1, 2, 3].map((x) => { for (let k = 0; k < 1000; k++); return x * 2 }).join()") end return 1'],
]) {
  test(`a worker terminated while its chunk ${what} ends alone; the process goes on`, CHILD, () => {
    const source = `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        globalThis.require = require;
        const lua = require(workerData.luahost).new(workerData.engine);
        parentPort.postMessage('started');
        lua.dostring(workerData.chunk);
      \`, { eval: true, workerData: { luahost: ${JSON.stringify(paths.luahost)}, engine: ${JSON.stringify(paths.engine)}, chunk: ${JSON.stringify(chunk)} } });
      w.on('message', () => setTimeout(() => w.terminate(), 200));
      w.on('exit', () => setTimeout(() => console.log('main went on'), 50));
    `;
    const child = runChild(source, CHILD);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), 'main went on');
  });
}

// A child host with a renderer that records what it is sent (long texts as
// their lengths; `keep = true` makes it hold what it gets). `body` runs with
// `luahost`, `engine`, `sent` and `report(value)`, which hands a value back
// to the test.
function runInHost(body) {
  const source = `
    const sent = [];
    const load = require;
    const kept = [];
    let keep = false;  // whether the renderer holds on to what it is sent
    const ipcRenderer = { send: (c, a) => {
      if (keep) kept.push(a);
      sent.push([c.replace('asynchronous-', ''), ...a.map((s) => s.length > 64 ? s.length : s)]);
    } };
    globalThis.require = (n) => n === 'electron' ? { ipcRenderer } : load(n);
    const luahost = load(${JSON.stringify(paths.luahost)});
    const engine = ${JSON.stringify(paths.engine)};
    const report = (value) => console.log(JSON.stringify(value));
    ${body}
  `;
  const child = runChild(source, CHILD);
  assert.equal(child.status, 0, `child host exited with ${child.status}: ${child.stderr.slice(-2000)}`);
  return JSON.parse(child.stdout);
}

test('Lua code that runs while a nested dostring converts finds nothing published', CHILD, () => {
  // B is another copy of the engine: had the bridges found A published, they
  // would call A's engine functions on B's state. The hook reports Lua code
  // that runs on B's state outside B's chunk: the conversion's walk.
  const copy = copyEngine(scratchDir('luahost-nested'));
  const inner =
    'local me = debug.getinfo(1, "S").source ' +
    'debug.sethook(function()' +
    '  if debug.getinfo(2, "S").source ~= me then _luastdout("elsewhere") end' +
    ' end, "", 1)' +
    ' _luastdout("b") return {1}';
  const outcome = runInHost(`
    const a = luahost.new(engine);
    globalThis.B = luahost.new(${JSON.stringify(copy)});
    globalThis.inner = ${JSON.stringify(inner)};
    const result = a.dostring('_luastdout("a1") ' +
      'local v, status = _luajs("JSON.stringify(B.dostring(inner))") ' +
      '_luastdout("a2", v, status) return "a"');
    report({ result: Buffer.from(result).toString(), sent });
  `);
  assert.deepEqual(outcome, {
    result: 'a',
    sent: [['luastdout', 'a1'], ['luastdout', 'b'], ['luastdout', 'a2', '{"1":1}', '0']],
  });
});
