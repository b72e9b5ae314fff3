'use strict';
// How a chunk's last result reaches JavaScript: numbers, strings as
// ArrayBuffers, tables as plain objects, and the bounds that make every
// conversion end.
const { test, describe, before } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runChild } = require('./support/child');

const luahost = require(paths.luahost);
const lua = luahost.new(paths.engine);
const INT_MIN = -2147483648;

const bytes = (buffer) => [...new Uint8Array(buffer)];
const text = (buffer) => Buffer.from(buffer).toString('utf8');

// Replaces every ArrayBuffer by its text, so that objects compare whole.
function texts(value) {
  if (value instanceof ArrayBuffer) return { text: text(value) };
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const key of Object.keys(value)) out[key] = texts(value[key]);
  return out;
}

describe('numbers are truncated toward zero to 32-bit integers', () => {
  const cases = [
    ['2.9', 2], ['-2.9', -2], ['-0.5', 0], ['0.5', 0], ['7', 7],
    ['2147483647', 2147483647], ['2147483647.5', 2147483647],
    ['-2147483648', INT_MIN], ['-2147483648.9', INT_MIN],
    ['2147483648', INT_MIN], ['-2147483649', INT_MIN], ['2^32 + 5', INT_MIN],
    ['1e300', INT_MIN], ['-1e300', INT_MIN],
    ['0/0', INT_MIN], ['1/0', INT_MIN], ['-1/0', INT_MIN],
  ];
  for (const [expr, expected] of cases) {
    test(`${expr} gives ${expected}`, () => {
      assert.equal(lua.dostring(`return ${expr}`), expected);
    });
  }

  test('-0 gives +0', () => {
    const zero = 'local z = 0; z = -z; assert(1 / z == -1 / 0); return z';
    assert.ok(Object.is(lua.dostring(zero), 0));
    assert.ok(Object.is(lua.dostring('return -0.25'), 0));
  });
});

describe('other values', () => {
  const cases = [
    ['true', true],
    ['false', false],
    ['nil', undefined],
    ['print', undefined],
    ['function() end', undefined],
    ['coroutine.create(function() end)', undefined],
    ['io.stdout', undefined],
    ['newproxy(true)', undefined],
  ];
  for (const [expr, expected] of cases) {
    test(`${expr} gives ${expected}`, () => {
      assert.equal(lua.dostring(`return ${expr}`), expected);
    });
  }
});

describe('strings become ArrayBuffers', () => {
  test('the empty string gives an empty ArrayBuffer', () => {
    const result = lua.dostring('return ""');
    assert.ok(result instanceof ArrayBuffer);
    assert.equal(result.byteLength, 0);
  });

  test('every byte is kept, zero bytes included', () => {
    assert.deepEqual(bytes(lua.dostring('return "a\\0b\\0"')), [97, 0, 98, 0]);
    const all = lua.dostring('local t = {} for i = 0, 255 do t[#t + 1] = string.char(i) end return table.concat(t)');
    assert.deepEqual(bytes(all), Array.from({ length: 256 }, (_, i) => i));
    assert.equal(lua.dostring('return string.rep("\\0", 100000)').byteLength, 100000);
  });

  test('each result is a copy of its own', () => {
    lua.dostring('shared = "shared"');
    const first = lua.dostring('return shared');
    const second = lua.dostring('return shared');
    assert.notEqual(first, second);
    new Uint8Array(first).fill(0x21);
    assert.equal(text(first), '!!!!!!');
    assert.equal(text(second), 'shared');
    assert.equal(text(lua.dostring('return shared')), 'shared', 'the Lua string is untouched');
    const both = lua.dostring('return { a = shared, b = shared }');
    assert.notEqual(both.a, both.b);
  });

  test('a buffer outlives the state and the object it came from', () => {
    const short = luahost.new(paths.engine);
    const kept = short.dostring('return string.rep("k", 64)');
    short.free();
    globalThis.gc();
    assert.equal(text(kept), 'k'.repeat(64));
  });
});

describe('tables become plain objects', () => {
  test('an empty table gives an empty object', () => {
    const result = lua.dostring('return {}');
    assert.deepEqual(result, {});
    assert.equal(Object.getPrototypeOf(result), Object.prototype);
  });

  test('a sequence gives an object with the properties 1 and 2, not an array', () => {
    const result = lua.dostring('return { "a", "b" }');
    assert.equal(Array.isArray(result), false);
    assert.deepEqual(Object.keys(result), ['1', '2']);
    assert.deepEqual(texts(result), { 1: { text: 'a' }, 2: { text: 'b' } });
  });

  test('nested tables keep string keys and give ArrayBuffers at every depth', () => {
    const result = lua.dostring(
      'return { name = "top", [""] = "empty key", inner = { name = "mid", list = { "x", { deep = "bottom" } } } }');
    assert.deepEqual(texts(result), {
      name: { text: 'top' },
      '': { text: 'empty key' },
      inner: { name: { text: 'mid' }, list: { 1: { text: 'x' }, 2: { deep: { text: 'bottom' } } } },
    });
    assert.equal(typeof Object.keys(result.inner)[0], 'string');
  });

  test('values of other types give properties holding undefined', () => {
    const result = lua.dostring('return { f = print, co = coroutine.create(function() end), u = io.stdout, n = 2.5, b = false }');
    assert.deepEqual(Object.keys(result).sort(), ['b', 'co', 'f', 'n', 'u']);
    assert.equal(result.f, undefined);
    assert.equal(result.co, undefined);
    assert.equal(result.u, undefined);
    assert.equal(result.n, 2);
    assert.equal(result.b, false);
  });

  test('keys of other types become property names as JavaScript makes them', () => {
    const cases = [
      ['{ [{ a = 1 }] = "v" }', '[object Object]'],
      ['{ [true] = "v" }', 'true'],
      ['{ [false] = "v" }', 'false'],
      ['{ [-7.9] = "v" }', '-7'],
      ['{ [2^40] = "v" }', String(INT_MIN)],
      ['{ [print] = "v" }', 'undefined'],
      ['{ [io.stdout] = "v" }', 'undefined'],
    ];
    for (const [table, name] of cases) {
      const result = lua.dostring(`return ${table}`);
      assert.deepEqual(Object.keys(result), [name], table);
      assert.equal(text(result[name]), 'v', table);
    }
  });

  test('metamethods are not consulted', () => {
    const result = lua.dostring(
      'return setmetatable({ own = 1 }, { __index = function() return "meta" end, __pairs = error, __tostring = error })');
    assert.deepEqual(result, { own: 1 });
  });

  // The engine decides the order of traversal; pairs() walks the table in
  // the same order, so the chunk says which key came last.
  for (const constructor of ['{ [1] = "one", [1.5] = "one and a half" }', '{ [1.5] = "one and a half", [1] = "one" }']) {
    test(`keys 1 and 1.5 give one property, and the later key wins: ${constructor}`, () => {
      lua.dostring(`T = ${constructor}`);
      const last = text(lua.dostring('local last for _, v in pairs(T) do last = v end return last'));
      const result = lua.dostring('return T');
      assert.deepEqual(Object.keys(result), ['1']);
      assert.equal(text(result[1]), last);
    });
  }

  test('both orders occur, so the rule above is not checked against one order only', () => {
    const lasts = ['{ [1] = "a", [1.5] = "b" }', '{ [1.5] = "b", [1] = "a" }'].map((t) =>
      text(lua.dostring(`local last for _, v in pairs(${t}) do last = v end return last`)));
    assert.deepEqual(lasts.sort(), ['a', 'b']);
  });
});

// Inputs that would overrun a stack or never end if the conversion had no
// bound; they run in a child host, so that a crash fails only these tests.
describe('every conversion ends', () => {
  let report;
  before(() => {
    const source = `
      const luahost = require(${JSON.stringify(paths.luahost)});
      const lua = luahost.new(${JSON.stringify(paths.engine)});
      const out = {};
      const attempt = (name, fn) => {
        try { out[name] = fn(); } catch (err) { out[name] = { threw: err.message, isError: err instanceof Error }; }
        out[name + 'After'] = lua.dostring('return 41 + 1');
      };
      const depthOf = (o, key) => { let n = 0; while (o && typeof o === 'object') { n++; o = o[key]; } return n; };
      attempt('self', () => {
        const o = lua.dostring('local t = { name = "loop" }; t.self = t; return t');
        const depth = depthOf(o, 'self');
        let last = o; for (let i = 1; i < depth; i++) last = last.self;
        return { depth, lastKeys: Object.keys(last).sort(),
          lastName: Buffer.from(last.name).toString(), lastSelf: String(last.self) };
      });
      attempt('deep', () => {
        const o = lua.dostring('local root = { v = "s" }; local t = root; for i = 1, 100000 do local n = { v = "s" }; t.c = n; t = n end; return root');
        const depth = depthOf(o, 'c');
        let last = o; for (let i = 1; i < depth; i++) last = last.c;
        return { depth, lastHasC: 'c' in last, lastC: String(last.c),
          lastV: Buffer.from(last.v).toString() };
      });
      attempt('deepKeys', () => {
        const o = lua.dostring('local k = {}; for i = 1, 100000 do k = { [k] = true } end; return { [k] = 1 }');
        return Object.keys(o);
      });
      attempt('manyResults', () => {
        // unpack() stops at the C stack limit; a tail call gathers 100,001 values.
        const block = Array.from({ length: 200 }, (_, i) => i).join(',');
        const chunk = 'local function gather(n, ...) if n == 0 then return ... end return gather(n - 1, ' + block + ', ...) end ';
        return { count: lua.dostring(chunk + 'return select("#", gather(500, "last"))'),
          last: Buffer.from(lua.dostring(chunk + 'return gather(500, "last")')).toString() };
      });
      attempt('shared', () => {
        const o = lua.dostring('local t = {} for i = 1, 1000 do t[i] = i end for i = 1, 40 do t = { t, t } end return t');
        return 'no error';
      });
      const leaves = (extra) => 'local leaf = {} for i = 1, 1023 do leaf[i] = i end ' +
        'local t = {} for i = 1, 4096 do t[i] = leaf end ' + extra + ' return t';
      attempt('atLimit', () => {
        const o = lua.dostring(leaves(''));
        return { keys: Object.keys(o).length, leafKeys: Object.keys(o[4096]).length };
      });
      attempt('overLimit', () => lua.dostring(leaves('t.one = "more"')));
      attempt('changedUnderWalk', () => {
        // A setter on the prototype runs JavaScript in the middle of the walk;
        // it removes the key being walked and forces a rehash.
        globalThis.lua = lua;
        Object.defineProperty(Object.prototype, 'trap', { configurable: true, set() {
          delete Object.prototype.trap;
          lua.dostring('T.trap = nil; for i = 1, 1000 do T["k" .. i] = i end');
        } });
        lua.dostring('T = {}; T.trap = 1');
        try { return lua.dostring('return T'); } finally { delete Object.prototype.trap; }
      });
      console.log(JSON.stringify(out));
    `;
    const child = runChild(source, { timeout: 90000 });
    assert.equal(child.status, 0, `child host exited with ${child.status}: ${child.stderr}`);
    report = JSON.parse(child.stdout);
  }, { timeout: 120000 });

  // The walks below report the level at which the chain of objects ends in
  // an undefined property.
  test('a table that contains itself converts to 100 levels at least, then undefined', () => {
    const { depth, ...last } = report.self;
    assert.ok(depth >= 100, `${depth} levels`);
    assert.deepEqual(last, { lastKeys: ['name', 'self'], lastName: 'loop', lastSelf: 'undefined' });
    assert.equal(report.selfAfter, 42);
  });

  test('a table nested 100,000 deep ends at the same level, then undefined', () => {
    const { depth, ...last } = report.deep;
    assert.equal(depth, report.self.depth);
    assert.deepEqual(last, { lastHasC: true, lastC: 'undefined', lastV: 's' });
    assert.equal(report.deepAfter, 42);
  });

  test('keys nested 100,000 deep end as well', () => {
    assert.deepEqual(report.deepKeys, ['[object Object]']);
    assert.equal(report.deepKeysAfter, 42);
  });

  test('a chunk returning 100,001 values gives the last', () => {
    assert.deepEqual(report.manyResults, { count: 100001, last: 'last' });
    assert.equal(report.manyResultsAfter, 42);
  });

  test('a table shared 2^40 times throws "Lua value too large to convert"', () => {
    assert.deepEqual(report.shared, { threw: 'Lua value too large to convert', isError: true });
    assert.equal(report.sharedAfter, 42, 'the object still works');
  });

  test('4,194,304 entries convert; one more throws', () => {
    assert.deepEqual(report.atLimit, { keys: 4096, leafKeys: 1023 });
    assert.deepEqual(report.overLimit, { threw: 'Lua value too large to convert', isError: true });
    assert.equal(report.overLimitAfter, 42);
  });

  test('an engine error during the walk becomes a thrown Error', () => {
    assert.equal(report.changedUnderWalk.isError, true);
    assert.match(report.changedUnderWalk.threw, /invalid key to 'next'/);
    assert.equal(report.changedUnderWalkAfter, 42);
  });
});

test('a string whose copy cannot be allocated throws an Error, and the object goes on', { timeout: 90000 }, () => {
  // With the 2 GB address space filled in large pieces, no block of 48 MB is
  // left for the copy, while the engine already holds the string.
  const source = `
    const luahost = require(${JSON.stringify(paths.luahost)});
    const lua = luahost.new(${JSON.stringify(paths.engine)});
    lua.dostring('S = string.rep("x", 48 * 1024 * 1024)');
    const hold = [];
    for (const size of [256, 64, 32].map((mb) => mb << 20)) {
      for (;;) { try { hold.push(new ArrayBuffer(size)); } catch { break; } }
    }
    let threw = null;
    try { lua.dostring('return S'); } catch (err) { threw = { isError: err instanceof Error, message: err.message }; }
    hold.length = 0;
    global.gc();
    const copy = lua.dostring('return S');
    console.log(JSON.stringify({ threw, after: copy.byteLength, small: Buffer.from(lua.dostring('return "ok"')).toString() }));
  `;
  const child = runChild(source, { timeout: 90000 });
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stdout);
  assert.equal(report.threw.isError, true);
  assert.match(report.threw.message, /memory|space/i);
  assert.deepEqual({ after: report.after, small: report.small }, { after: 48 * 1024 * 1024, small: 'ok' });
});
