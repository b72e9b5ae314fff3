'use strict';
// _luajs: JavaScript evaluated from Lua, its results and status codes
// (0 evaluated, 22 failed, 1025 no text), and where it gives nothing.
const { test, describe, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths');
const { installGlobalRequire } = require('./support/renderer');

const electron = installGlobalRequire();
const luahost = require(paths.luahost);
const lua = luahost.new(paths.engine);

const text = (buffer) => Buffer.from(buffer).toString('utf8');
const decode = (v) => (v instanceof ArrayBuffer ? text(v) : v);

lua.dostring('function pack(...) return { n = select("#", ...), ... } end');

// The results of a Lua call as an array (nil as undefined, strings decoded),
// and what a later _luajs of the same chunk gave.
function resultsOf(call, on = lua) {
  const packed = on.dostring(`local r = pack(${call}); r.after = (_luajs("'after'")); return r`);
  assert.equal(typeof packed, 'object', `the chunk ran: ${call}`);
  const results = Array.from({ length: packed.n }, (_, i) => decode(packed[i + 1]));
  return { results, after: decode(packed.after) };
}

// Globals that `var` and function declarations make cannot be deleted.
afterEach(() => {
  for (const name of ['calls', 'innerCalled', 'inner', 'innerResult', 'shutdownEvaluated']) {
    delete globalThis[name];
  }
  electron.take();
});

describe('evaluated texts give the string value or nil, and 0', () => {
  const cases = [
    ["'plain'", ['plain', 0]],
    ["'h\\u00e9 \\u4e2d \\u{1F600}'", ['h\u00e9 \u4e2d \u{1F600}', 0]],
    ["'ab\\u0000cd'", ['ab', 0]],
    ["'line\\nbreak'", ['line\nbreak', 0]],
    ['1 + 1', [undefined, 0]],
    ['true', [undefined, 0]],
    ['null', [undefined, 0]],
    ['undefined', [undefined, 0]],
    ['({ a: 1 })', [undefined, 0]],
    ["['x']", [undefined, 0]],
    ['10n', [undefined, 0]],
    ['Symbol()', [undefined, 0]],
    ["new String('boxed')", [undefined, 0]],
    ['', [undefined, 0]],
    ["var notAValue = 'x'", [undefined, 0]],
    ["(function () { return 'from a function' })", ['from a function', 0]],
    ["() => 'from an arrow'", ['from an arrow', 0]],
    ['(function () { return function () { globalThis.innerCalled = true; return "no" } })', [undefined, 0]],
    ['(function () { return 5 })', [undefined, 0]],
  ];
  for (const [source, expected] of cases) {
    test(JSON.stringify(source), () => {
      const { results, after } = resultsOf(`_luajs(${JSON.stringify(source)})`);
      assert.deepEqual(results, expected);
      assert.equal(after, 'after');
      assert.equal(globalThis.innerCalled, undefined, 'a returned function is not called');
    });
  }

  test('non-ASCII text arrives as its UTF-8 bytes, whether the chunk or JavaScript wrote it', () => {
    const raw = lua.dostring('return (_luajs("\'é 中 😀\'"))');
    assert.deepEqual([...new Uint8Array(raw)], [...Buffer.from('é 中 😀')]);
    const escaped = lua.dostring('return (_luajs("String.fromCharCode(0xe9)"))');
    assert.deepEqual([...new Uint8Array(escaped)], [0xc3, 0xa9]);
  });

  test('a function is called once, without arguments and with this undefined', () => {
    const { results } = resultsOf(`_luajs("(function () { 'use strict'; globalThis.calls = (globalThis.calls || 0) + 1; return typeof this + ' ' + arguments.length })")`);
    assert.deepEqual(results, ['undefined 0', 0]);
    assert.equal(globalThis.calls, 1);
  });

  test('the text ends at its first zero byte', () => {
    assert.deepEqual(resultsOf('_luajs("\'x\'\\0 throw new Error()")').results, ['x', 0]);
  });

  test('extra arguments are ignored', () => {
    assert.deepEqual(resultsOf('_luajs("\'t\'", 1, {}, "throw 1")').results, ['t', 0]);
  });

  test('a number argument is evaluated as its text; the caller\'s variable stays a number', () => {
    assert.deepEqual(resultsOf('_luajs(42)').results, [undefined, 0]);
    assert.deepEqual(resultsOf('_luajs(-1.5)').results, [undefined, 0]);
    assert.equal(text(lua.dostring('local n = 42; local v, status = _luajs(n); return type(n) .. status')), 'number0');
  });
});

describe('failures give nil, 22 and the message, with nothing left pending', () => {
  const cases = [
    ['1 +', 'Unexpected end of input'],
    ['class K {}; K', "Class constructor K cannot be invoked without 'new'"],
    ["throw new Error('bad thing')", 'bad thing'],
    ["throw new TypeError('typed')", 'typed'],
    ["(function () { throw new RangeError('from the call') })", 'from the call'],
    ["throw { message: 'not an error object' }", 'not an error object'],
    ['throw { message: 42 }', ''],
    ['throw {}', ''],
    ["throw 'a string'", ''],
    ['throw 42', ''],
    ['throw null', ''],
    ['throw undefined', ''],
    ["throw new Error('cut\\u0000here')", 'cut'],
    ['undefinedName.x', 'undefinedName is not defined'],
  ];
  for (const [source, message] of cases) {
    test(JSON.stringify(source), () => {
      const { results, after } = resultsOf(`_luajs(${JSON.stringify(source)})`);
      assert.deepEqual(results, [undefined, 22, message]);
      assert.equal(after, 'after', 'a later _luajs of the same chunk works');
    });
  }

  test('the chunk goes on and dostring returns its own result', () => {
    const result = lua.dostring('local a = pack(_luajs("throw new Error(\'x\')")); local b = pack(_luajs("1 +")); _luastdout(a[2], b[2]); return "own"');
    assert.equal(text(result), 'own');
    assert.deepEqual(electron.take(), [{ channel: 'asynchronous-luastdout', args: [['22', '22']] }]);
  });
});

describe('an argument that gives no text', () => {
  const cases = ['', 'nil', 'true', 'false', '{}', 'print', 'function() end', 'coroutine.create(function() end)', 'io.stdout'];
  for (const arg of cases) {
    test(`_luajs(${arg}) gives exactly nil and 1025`, () => {
      assert.deepEqual(resultsOf(`_luajs(${arg})`).results, [undefined, 1025]);
    });
  }
});

describe('the environment', () => {
  test('keeps var and function declarations between evaluations, chunks and objects', () => {
    lua.dostring('_luajs("var keptAcross = \'kept\'"); _luajs("function declared() { return \'declared\' }")');
    assert.equal(globalThis.keptAcross, 'kept');
    assert.equal(text(lua.dostring('return (_luajs("keptAcross"))')), 'kept');
    const other = luahost.new(paths.engine);
    assert.equal(text(other.dostring('return (_luajs("keptAcross + \' \' + declared()"))')), 'kept declared');
  });

  test('is the global scope, not a module\'s', () => {
    assert.deepEqual(resultsOf('_luajs("typeof module + typeof exports + typeof this")').results, ['undefinedundefinedobject', 0]);
  });
});

describe('where _luajs is called from', () => {
  test('a coroutine reads its text from, and leaves its results on, the coroutine\'s stack', () => {
    const chunk = 'local co = coroutine.create(function(t) local v, s = _luajs(t); coroutine.yield(v, s); return _luajs(42) end)';
    const packed = lua.dostring(`${chunk}; local a = pack(coroutine.resume(co, "'co'")); local b = pack(coroutine.resume(co)); return { a, b }`);
    const unpack = (p) => Array.from({ length: p.n }, (_, i) => decode(p[i + 1]));
    assert.deepEqual(unpack(packed[1]), [true, 'co', 0]);
    assert.deepEqual(unpack(packed[2]), [true, undefined, 0]);
  });

  test('the shutdown chunk of close outside a chunk gets no results and evaluates nothing', () => {
    const file = path.join(os.tmpdir(), `luahost-luajs-${process.pid}.txt`);
    fs.rmSync(file, { force: true });
    const closing = luahost.new(paths.engine);
    closing.dostring(`system.shutdown = function()
      local a, b = _luajs("globalThis.shutdownEvaluated = true; 'x'")
      local f = io.open([==[${file}]==], "w"); f:write(select("#", _luajs("1")), " ", tostring(a), " ", tostring(b)); f:close()
    end`);
    closing.close();
    try {
      assert.equal(fs.readFileSync(file, 'utf8'), '0 nil nil');
      assert.equal(globalThis.shutdownEvaluated, undefined);
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  test('a nested dostring on another object runs its chunk; the outer _luajs keeps its own results', () => {
    globalThis.inner = luahost.new(paths.engine);
    const outer = luahost.new(paths.engine);
    outer.dostring('function pack(...) return { n = select("#", ...), ... } end');
    const { results, after } = resultsOf(
      `_luajs([==[innerResult = inner.dostring("_luastdout((_luajs([['inner js']]))) return 3"); 'outer value']==])`, outer);
    assert.deepEqual(results, ['outer value', 0]);
    assert.equal(after, 'after');
    assert.equal(globalThis.innerResult, 3);
    assert.deepEqual(electron.take(), [{ channel: 'asynchronous-luastdout', args: [['inner js']] }]);
  });
});
