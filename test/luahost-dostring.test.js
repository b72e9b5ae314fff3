'use strict';
// dostring: results, the Lua state's life, failure reports on the stderr
// channel, and nested chunks. Output is read from the stand-in renderer.
const { test, describe, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { startTrace } = require('./support/engine');
const { runChild } = require('./support/child');
const { installGlobalRequire } = require('./support/renderer');

const electron = installGlobalRequire();
const luahost = require(paths.luahost);

const text = (buffer) => Buffer.from(buffer).toString('utf8');
const stderr = (message) => ({ channel: 'asynchronous-luastderr', args: [[message]] });
const stdout = (...args) => ({ channel: 'asynchronous-luastdout', args: [args] });
const invalidArgument = { name: 'Error', message: 'Invalid argument' };

afterEach(() => {
  delete process.env.ENGINE_TRACE;
  delete process.env.ENGINE_NEWSTATE_FAIL;
  electron.take();
});

describe('the result is the last value the chunk returned', () => {
  const cases = [
    ['return 1, 2, 3', 3],
    ['return 1, nil', undefined],
    ['x = 5', undefined],
    ['', undefined],
    ['return', undefined],
    ['do local a = 1 end', undefined],
    ['return 1\0 + 1', 1],
    ['return 1\0error("never compiled")', 1],
  ];
  for (const [chunk, expected] of cases) {
    test(`${JSON.stringify(chunk)} gives ${expected}`, () => {
      const lua = luahost.new(paths.engine);
      assert.equal(lua.dostring(chunk), expected);
      assert.deepEqual(electron.take(), [], 'nothing reported');
    });
  }

  test('a chunk returning a string gives an ArrayBuffer of its bytes', () => {
    const lua = luahost.new(paths.engine);
    const result = lua.dostring('return "ok", "h\\195\\169"');
    assert.ok(result instanceof ArrayBuffer);
    assert.deepEqual([...new Uint8Array(result)], [0x68, 0xc3, 0xa9]);
  });
});

describe('the Lua state', () => {
  test('carries globals and functions from chunk to chunk', () => {
    const lua = luahost.new(paths.engine);
    lua.dostring('counter = 40; function bump() counter = counter + 1; return counter end');
    lua.dostring('bump()');
    assert.equal(lua.dostring('return bump()'), 42);
  });

  test('belongs to one object: two objects do not share globals', () => {
    const a = luahost.new(paths.engine);
    const b = luahost.new(paths.engine);
    a.dostring('owner = "a"');
    b.dostring('owner = "b"');
    assert.equal(text(a.dostring('return owner')), 'a');
    assert.equal(text(b.dostring('return owner')), 'b');
  });

  test('is fresh after close, with the bridges registered again', () => {
    const trace = startTrace();
    const lua = luahost.new(paths.engine);
    lua.dostring('kept = 1');
    lua.close();
    assert.equal(lua.dostring('return kept'), undefined);
    lua.dostring('_luastdout("again")');
    assert.deepEqual(electron.take(), [stdout('again')]);
    assert.deepEqual(trace.calls().map(([name]) => name),
      ['luaL_newstate', 'system.shutdown', 'lua_close', 'luaL_newstate']);
  });

  for (const [label, args] of [
    ['no argument', []],
    ['two strings', ['return 1', 'return 2']],
    ['a number', [1]],
    ['a String object', [new String('return 1')]],
  ]) {
    test(`is created before the argument check (${label})`, () => {
      const trace = startTrace();
      const lua = luahost.new(paths.engine);
      assert.throws(() => lua.dostring(...args), invalidArgument);
      assert.deepEqual(trace.calls().map(([name]) => name), ['luaL_newstate']);
      // The state made by the refused call is the one the next chunk uses.
      assert.equal(lua.dostring('return 9'), 9);
      assert.deepEqual(trace.calls().map(([name]) => name), ['luaL_newstate']);
    });
  }

  test('that cannot be made gives "No such device", and the next call tries again', () => {
    const trace = startTrace();
    const lua = luahost.new(paths.engine);
    process.env.ENGINE_NEWSTATE_FAIL = '1';
    assert.throws(() => lua.dostring('return 1'), { name: 'Error', message: 'No such device' });
    assert.throws(() => lua.dostring(), { name: 'Error', message: 'No such device' });
    delete process.env.ENGINE_NEWSTATE_FAIL;
    assert.equal(lua.dostring('return 1'), 1);
    assert.equal(trace.calls().filter(([name]) => name === 'luaL_newstate').length, 3);
    assert.deepEqual(electron.take(), []);
  });
});

describe('a failing chunk', () => {
  const cases = [
    ['a syntax error', 'return +', `[string "return +"]:1: unexpected symbol near '+'`],
    ['a compile error at the end', 'x = (', `[string "x = ("]:1: unexpected symbol near '<eof>'`],
    ['a run-time error', 'error("boom")', '[string "error("boom")"]:1: boom'],
    ['an error without position', 'error("plain", 0)', 'plain'],
    ['an arithmetic error', 'local t = nil; return t.x', `[string "local t = nil; return t.x"]:1: attempt to index local 't' (a nil value)`],
    ['a number as error value', 'error(42, 0)', '42'],
    ['a multi-line message', 'error("one\\ntwo\\r\\n\\"three\\"", 0)', 'one\ntwo\r\n"three"'],
  ];
  for (const [label, chunk, message] of cases) {
    test(`is reported on stderr as the only element (${label})`, () => {
      const lua = luahost.new(paths.engine);
      assert.equal(lua.dostring(chunk), undefined);
      assert.deepEqual(electron.take(), [stderr(message)]);
      assert.equal(lua.dostring('return 5'), 5, 'the next chunk runs');
    });
  }

  test('with a table as error value is reported through tostring', () => {
    const lua = luahost.new(paths.engine);
    assert.equal(lua.dostring('error(setmetatable({}, { __tostring = function() return "custom" end }))'), undefined);
    assert.deepEqual(electron.take(), [stderr('custom')]);
    lua.dostring('error({})');
    const [sent] = electron.take();
    assert.match(sent.args[0][0], /^table: [0-9A-Fa-fx]+$/);
  });

  test('sends its earlier output first, then the error', () => {
    const lua = luahost.new(paths.engine);
    const result = lua.dostring('_luastdout("before"); _luastdwarn("warned"); error("after", 0)');
    assert.equal(result, undefined);
    assert.deepEqual(electron.take(), [
      stdout('before'),
      { channel: 'asynchronous-luastdwarn', args: [['warned']] },
      stderr('after'),
    ]);
  });

  test('inside a coroutine or pcall is the chunk\'s own business', () => {
    const lua = luahost.new(paths.engine);
    const chunk = 'local ok = pcall(error, "caught"); local co = coroutine.create(function(m) error(m) end);' +
      ' local ok2 = coroutine.resume(co, "in co"); return not ok and not ok2';
    assert.equal(lua.dostring(chunk), true);
    assert.deepEqual(electron.take(), []);
  });

  test('never raises the stack level, however many fail in a row', () => {
    // Each error value is a distinct 4 KiB string: if failed chunks left
    // their error values on the state's stack they could not be collected.
    const lua = luahost.new(paths.engine);
    const memory = () => lua.dostring('collectgarbage(); collectgarbage(); return collectgarbage("count")');
    lua.dostring('big = string.rep("x", 4096)');
    const before = memory();
    for (let i = 0; i < 2000; i++) lua.dostring(`error(big .. ${i}, 0)`);
    for (let i = 0; i < 8000; i++) lua.dostring('return +');
    const reports = electron.take();
    assert.equal(reports.length, 10000);
    assert.equal(reports[1999].args[0][0], 'x'.repeat(4096) + '1999');
    const after = memory();
    assert.ok(after - before < 1024, `Lua memory grew from ${before} KiB to ${after} KiB`);
    assert.equal(lua.dostring('return select("#", 1, 2, 3)'), 3);
    assert.equal(text(lua.dostring('local t = {} for i = 1, 200 do t[i] = i end return table.concat(t, ",", 199)')), '199,200');
  });
});

describe('a nested dostring from JavaScript that a chunk evaluates', () => {
  afterEach(() => {
    delete globalThis.inner;
    delete globalThis.innerResult;
  });

  test('sends the inner output, then the outer chunk\'s later output and its failure', () => {
    const outer = luahost.new(paths.engine);
    globalThis.inner = luahost.new(paths.engine);
    const result = outer.dostring(
      '_luastdout("a1")\n' +
        '_luajs("innerResult = inner.dostring(\'_luastdout([[b]]) return 2\')")\n' +
        '_luastdout("a2")\n' +
        'error("outer failed", 0)');
    assert.equal(result, undefined);
    assert.equal(globalThis.innerResult, 2);
    assert.deepEqual(electron.take(), [stdout('a1'), stdout('b'), stdout('a2'), stderr('outer failed')]);
  });

  test('keeps each chunk\'s own result, and a failing inner chunk is reported once', () => {
    const outer = luahost.new(paths.engine);
    globalThis.inner = luahost.new(paths.engine);
    const result = outer.dostring(
      'local v, status = _luajs("innerResult = inner.dostring(\'error([[inner failed]], 0)\'); \'js\'")\n' +
        '_luastdout(v, status)\n' +
        'return "outer"');
    assert.equal(text(result), 'outer');
    assert.equal(globalThis.innerResult, undefined);
    assert.deepEqual(electron.take(), [stderr('inner failed'), stdout('js', '0')]);
  });

  test('on the same object shares the state and leaves the outer chunk running', () => {
    const lua = luahost.new(paths.engine);
    globalThis.inner = lua;
    const result = lua.dostring(
      'shared = 1\n' +
        '_luajs("innerResult = inner.dostring(\'shared = shared + 1; _luastdout(shared); return shared\')")\n' +
        '_luastdout("after", shared)\n' +
        'return shared * 10');
    assert.equal(result, 20);
    assert.equal(globalThis.innerResult, 2);
    assert.deepEqual(electron.take(), [stdout('2'), stdout('after', '2')]);
  });
});

describe('a chunk that breaks what the failure report needs', () => {
  // A failure report raised unprotected would end the process, so these run
  // in a child host, which prints what each case gave.
  const breakers = [
    ['sets string to nil', 'string = nil'],
    ['sets tostring to nil', 'tostring = nil'],
    ['sets string.format to nil', 'string.format = nil'],
    ['makes tostring throw', 'tostring = function() error("no tostring") end'],
    ['makes string.format throw', 'string.format = function() error("no format") end'],
    ['makes string throw when indexed', 'string = setmetatable({}, { __index = function() error("no string") end })'],
    ['makes string.format return a table', 'string.format = function() return {} end'],
  ];
  let results;
  const run = () => {
    if (results) return results;
    const source = `
      const { installGlobalRequire } = require(${JSON.stringify(require.resolve('./support/renderer'))});
      const electron = installGlobalRequire();
      const luahost = require(${JSON.stringify(paths.luahost)});
      const out = [];
      for (const breaker of ${JSON.stringify(breakers.map(([, b]) => b))}) {
        const lua = luahost.new(${JSON.stringify(paths.engine)});
        const row = {};
        try {
          row.failed = lua.dostring(breaker + '; error("line\\\\n\\\\"q\\\\" \\\\\\\\ z\\\\0end", 0)') ?? 'undefined';
          row.failedSent = electron.take();
          row.tableError = lua.dostring(breaker + '; error({}, 0)') ?? 'undefined';
          row.tableSent = electron.take();
          row.next = lua.dostring('return 7');
          row.nextSent = electron.take();
          lua.close();
          row.fresh = lua.dostring('return type(tostring) .. type(string.format)');
          row.fresh = Buffer.from(row.fresh).toString();
        } catch (err) {
          row.threw = String(err);
        }
        out.push(row);
      }
      console.log(JSON.stringify(out));
    `;
    const child = runChild(source, { timeout: 60000 });
    assert.equal(child.status, 0, `child host exited with ${child.status}: ${child.stderr}`);
    results = JSON.parse(child.stdout);
    return results;
  };

  breakers.forEach(([label], i) => {
    test(`${label} and fails: the host lives, the string error is still sent`, { timeout: 90000 }, () => {
      const row = run()[i];
      assert.equal(row.threw, undefined);
      assert.equal(row.failed, 'undefined');
      assert.deepEqual(row.failedSent, [stderr('line\n"q" \\ z\0end')]);
      assert.equal(row.tableError, 'undefined');
      assert.deepEqual(row.tableSent, [], 'an error value that is no string is dropped');
      assert.equal(row.next, 7);
      assert.deepEqual(row.nextSent, []);
      assert.equal(row.fresh, 'functionfunction');
    });
  });
});

test('after free, dostring is refused and touches nothing', () => {
  const trace = startTrace();
  const lua = luahost.new(paths.engine);
  lua.dostring('x = 1');
  lua.free();
  trace.clear();
  assert.throws(() => lua.dostring('return x'), invalidArgument);
  assert.throws(() => lua.dostring(), invalidArgument);
  assert.deepEqual(trace.calls(), []);
});
