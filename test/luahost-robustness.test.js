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

describe('memory in a 32-bit host', () => {
  test('a result beyond what the host can hold throws "Lua value too large to convert"; the object goes on', CHILD, () => {
    const chunks = {
      // Four million one-byte strings fill a 32-bit host's address space.
      manyStrings: 'local t = {} for i = 1, 4e6 do t[i] = "x" end return t',
      // Few entries, but a gigabyte of bytes.
      largeStrings: 'local s = string.rep("x", 2^20) local t = {} for i = 1, 1000 do t[i] = s end return t',
      largeKeys: 'local t = {} for i = 1, 300 do t[string.rep("k", 2^20 - 8) .. i] = true end return t',
      fits: 'local t = {} for i = 1, 100000 do t[i] = "value " .. i end return t',
    };
    const outcome = runInHost(`
      const lua = luahost.new(engine);
      const rows = {};
      (async () => {
        for (const [name, chunk] of Object.entries(${JSON.stringify(chunks)})) {
          try {
            rows[name] = Object.keys(lua.dostring(chunk)).length;
          } catch (err) {
            rows[name] = err instanceof Error && err.message;
          }
          rows[name + 'After'] = lua.dostring('collectgarbage() return 42');
          // Node frees the buffers' copies from the event loop.
          global.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
        report(rows);
      })();
    `);
    const tooLarge = 'Lua value too large to convert';
    assert.deepEqual(outcome, {
      manyStrings: tooLarge, manyStringsAfter: 42,
      largeStrings: tooLarge, largeStringsAfter: 42,
      largeKeys: tooLarge, largeKeysAfter: 42,
      fits: 100000, fitsAfter: 42,
    });
  });

  test('one output call is bounded: beyond 16 MiB of script it raises "not enough memory" and sends nothing', CHILD, () => {
    // The script is the 161-byte prefix, each quoted argument and a comma,
    // and the closing parenthesis.
    const script = (args) => 161 + args.reduce((n, len) => n + len + 3, 0) + 1;
    const limit = 16 * 2 ** 20;
    const cases = [
      ['just within', [limit - script([0])]],
      ['one byte over', [limit - script([0]) + 1]],
      ['100 MiB', [100 * 2 ** 20]],
      ['1,600 arguments of 10,000 bytes', Array(1600).fill(10000)],
      ['1,700 arguments of 10,000 bytes', Array(1700).fill(10000)],
    ];
    // Ten calls of 50 MiB to a renderer that keeps what it gets end a host
    // that makes their scripts.
    const repeated = 'S = string.rep("x", 50 * 2^20) local err for i = 1, 10 do err = select(2, pcall(_luastdout, S)) end S = nil return err or "sent"';
    const outcome = runInHost(`
      const lua = luahost.new(engine);
      const rows = [];
      for (const lengths of ${JSON.stringify(cases.map(([, lengths]) => lengths))}) {
        sent.length = 0;
        lua.dostring('S = {} ' + lengths.map((len, i) => 'S[' + (i + 1) + '] = string.rep("x", ' + len + ')').join(' '));
        const r = lua.dostring('local ok, err = pcall(_luastdout, unpack(S)) S = nil collectgarbage() return err or "sent"');
        rows.push({ result: Buffer.from(r).toString(), sent: sent.map((m) => m.length - 1), after: lua.dostring('return 42') });
      }
      sent.length = 0;
      keep = true;
      const r = lua.dostring(${JSON.stringify(repeated)});
      rows.push({ result: Buffer.from(r).toString(), sent: sent.map((m) => m.length - 1), after: lua.dostring('return 42') });
      report(rows);
    `);
    const sentAs = (lengths) => ({ result: 'sent', sent: [lengths.length], after: 42 });
    const refused = { result: 'not enough memory', sent: [], after: 42 };
    assert.deepEqual(
      Object.fromEntries(outcome.map((row, i) => [cases[i] ? cases[i][0] : 'ten of 50 MiB, kept', row])),
      {
        'just within': sentAs(cases[0][1]),
        'one byte over': refused,
        '100 MiB': refused,
        '1,600 arguments of 10,000 bytes': sentAs(cases[3][1]),
        '1,700 arguments of 10,000 bytes': refused,
        'ten of 50 MiB, kept': refused,
      });
  });

  test('a failure report beyond the bound is dropped; the host goes on', CHILD, () => {
    const outcome = runInHost(`
      const lua = luahost.new(engine);
      const failed = lua.dostring('error(string.rep("x", 100 * 2^20), 0)') ?? 'undefined';
      report({ failed, after: lua.dostring('error("small", 0)') ?? 'undefined', sent });
    `);
    assert.deepEqual(outcome, { failed: 'undefined', after: 'undefined', sent: [['luastderr', 'small']] });
  });

  test('_luajs of a string whose copy cannot be made gives nil, 22 and a message', CHILD, () => {
    const chunk = 'local v, status, message = _luajs("big") local w, s2 = _luajs([["ok"]]) ' +
      'return { type(v), status, message, w, s2 }';
    const outcome = runInHost(`
      const lua = luahost.new(engine);
      // 268 MB in the host, made flat by the regular expression; its UTF-8
      // copy takes 402 MB, and with the address space filled in pieces of
      // 64 MiB and more no block is left for it.
      globalThis.big = '\\u20ac'.repeat(2 ** 27);
      /x/.test(big);
      const hold = [];
      for (const size of [256, 64].map((mb) => mb << 20)) {
        for (;;) { try { hold.push(new ArrayBuffer(size)); } catch { break; } }
      }
      const r = lua.dostring(${JSON.stringify(chunk)});
      hold.length = 0;
      report(Object.values(r).map((v) => typeof v === 'object' ? Buffer.from(v).toString() : v));
    `);
    assert.deepEqual(outcome, ['nil', 22, 'not enough memory', 'ok', 0]);
  });
});

test('a JavaScript error that stops a conversion is handed on without running JavaScript inside the walk', CHILD, () => {
  // A setter on the prototype throws a proxy, whose `has` trap runs whenever
  // node-addon-api reads the error's value. Inside the walk, close() is
  // refused, which shows where the trap ran.
  const outcome = runInHost(`
    const lua = luahost.new(engine);
    const calls = [];
    const thrown = new Proxy({}, { has() {
      try { lua.close(); calls.push('after the conversion'); } catch { calls.push('inside the walk'); }
      return false;
    } });
    Object.defineProperty(Object.prototype, 'trap', { configurable: true, set() { throw thrown; } });
    let caught;
    try { lua.dostring('return { trap = 1 }'); } catch (err) { caught = err === thrown; }
    delete Object.prototype.trap;
    report({ caught, inside: calls.filter((c) => c === 'inside the walk').length, after: lua.dostring('return 42') });
  `);
  assert.deepEqual(outcome, { caught: true, inside: 0, after: 42 });
});
