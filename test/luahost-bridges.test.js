'use strict';
// _luastdout, _luastderr and _luastdwarn: the script each call builds, what
// the renderer receives, and the cases in which nothing is sent.
const { test, describe, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const inspector = require('node:inspector');
const paths = require('./support/paths');
const { installGlobalRequire } = require('./support/renderer');

const electron = installGlobalRequire();
const standIn = globalThis.require;
const luahost = require(paths.luahost);

const prefix = (channel) =>
  "(function() {  var args = [].slice.call(arguments);  var ipc = require('electron').ipcRenderer;" +
  `  if(ipc != null) {  ipc.send('asynchronous-${channel}',args)  }})(`;
const sent = (channel, ...args) => ({ channel: `asynchronous-${channel}`, args: [args] });
const text = (buffer) => Buffer.from(buffer).toString('utf8');
// A Lua string literal of the UTF-8 bytes of a JavaScript string.
const luaString = (s) => `"${[...Buffer.from(s)].map((b) => `\\${b}`).join('')}"`;

// The debugger sees every script the host compiles, so the scripts the
// bridges run can be read back exactly as they were built.
const session = new inspector.Session();
session.connect();
const parsed = [];
session.on('Debugger.scriptParsed', ({ params }) => parsed.push(params));
session.post('Debugger.enable');

function scriptsRunBy(fn) {
  const from = parsed.length;
  fn();
  return parsed.slice(from).filter((p) => p.url === '').map(({ scriptId }) => {
    let source;
    session.post('Debugger.getScriptSource', { scriptId }, (err, result) => {
      if (err) throw err;
      source = result.scriptSource;
    });
    return source;
  });
}

afterEach(() => {
  globalThis.require = standIn;
  electron.ipcRenderer = electron.recorder;
  electron.take();
});

test('the three prefixes have their fixed lengths', () => {
  assert.deepEqual(['luastdout', 'luastderr', 'luastdwarn'].map((c) => Buffer.byteLength(prefix(c))), [161, 161, 162]);
});

describe('the script is the prefix, each quoted argument and a comma, then ")"', () => {
  const cases = [
    ['_luastdout()', prefix('luastdout') + ')', sent('luastdout')],
    ['_luastderr("a")', prefix('luastderr') + '"a",)', sent('luastderr', 'a')],
    ['_luastdwarn("a", "b", 3)', prefix('luastdwarn') + '"a","b","3",)', sent('luastdwarn', 'a', 'b', '3')],
    ['_luastdout(nil, true)', prefix('luastdout') + '"nil","true",)', sent('luastdout', 'nil', 'true')],
    // %q writes a newline as a backslash and a real newline; the script gets \n.
    ['_luastdout("q\\"uote", "back\\\\slash", "line\\nbreak", "cr\\rx", "z\\0y")',
      prefix('luastdout') + String.raw`"q\"uote","back\\slash","line\nbreak","cr\rx","z\000y",)`,
      sent('luastdout', 'q"uote', 'back\\slash', 'line\nbreak', 'cr\rx', 'z\0y')],
    ['error("failed", 0)', prefix('luastderr') + '"failed",)', sent('luastderr', 'failed')],
  ];
  for (const [chunk, script, message] of cases) {
    test(chunk, () => {
      const lua = luahost.new(paths.engine);
      assert.deepEqual(scriptsRunBy(() => lua.dostring(chunk)), [script]);
      assert.deepEqual(electron.take(), [message]);
    });
  }

  test('a quoted text stands in the script as string.format gave it', () => {
    const cases = [
      [['1 + 1'], '1 + 1,)', [2]],
      [[42], '42,)', [42]],
      [['["x"', '"y"]'], '["x","y"],)', [['x', 'y']]],
      [['"ab"\0junk'], '"ab",)', ['ab']],
    ];
    for (const [given, tail, args] of cases) {
      const lua = luahost.new(paths.engine);
      const list = given.map((g) => (typeof g === 'number' ? g : luaString(g))).join(', ');
      lua.dostring(`local given, n = { ${list} }, 0; string.format = function() n = n + 1; return given[n] end`);
      const scripts = scriptsRunBy(() => lua.dostring(`_luastdout(${given.map(() => '0').join(', ')})`));
      assert.deepEqual(scripts, [prefix('luastdout') + tail]);
      assert.deepEqual(electron.take(), [sent('luastdout', ...args)]);
    }
  });
});

describe('what the renderer receives', () => {
  test('every Lua type arrives as the text tostring gives it', () => {
    const lua = luahost.new(paths.engine);
    const expected = text(lua.dostring(
      'local v = { nil, true, false, 12, 1.5, -0.25, 2^53, 1/0, {}, print, coroutine.create(function() end), io.stdout, newproxy() }\n' +
        '_luastdout(unpack(v, 1, 13))\n' +
        'local t = {} for i = 1, 13 do t[i] = tostring(v[i]) end\n' +
        'return table.concat(t, "\\1")')).split('\x01');
    const [message] = electron.take();
    assert.deepEqual(message, sent('luastdout', ...expected));
    assert.deepEqual(expected.slice(0, 6), ['nil', 'true', 'false', '12', '1.5', '-0.25']);
    assert.match(expected[8], /^table: /);
    assert.match(expected[10], /^thread: /);
  });

  test('text arrives exactly: newlines, carriage returns, zero bytes, escapes, non-ASCII', () => {
    const lua = luahost.new(paths.engine);
    const values = ['line\nbreak', '\n', 'cr\r\nlf', 'z\0' + '12', '\0', 'q"uote\'', 'back\\slash', 'bs\\\nnl',
      'tab\tx', 'é ü 中 😀', '\u2028\u2029', '\\\\\n\n', '\x01\x1f\x7f', ''];
    lua.dostring(`_luastderr(${values.map(luaString).join(', ')})`);
    assert.deepEqual(electron.take(), [sent('luastderr', ...values)]);
  });

  test('a replaced tostring is the one used, looked up anew for each argument', () => {
    const lua = luahost.new(paths.engine);
    lua.dostring('tostring = function(v) return "<" .. type(v) .. ">" end; _luastdout(1, "s", nil)');
    lua.dostring('tostring = function() tostring = function() return "second" end; return "first" end; _luastdout(1, 2, 3)');
    assert.deepEqual(electron.take(), [sent('luastdout', '<number>', '<string>', '<nil>'), sent('luastdout', 'first', 'second', 'second')]);
  });

  test('a replaced string.format is the one used', () => {
    const lua = luahost.new(paths.engine);
    lua.dostring('local real = string.format; string.format = function(f, s) return real(f, f .. "|" .. s) end; _luastdwarn("x", 7)');
    assert.deepEqual(electron.take(), [sent('luastdwarn', '%q|x', '%q|7')]);
  });

  test('the call gives no results, from a coroutine too', () => {
    const lua = luahost.new(paths.engine);
    assert.equal(lua.dostring('return select("#", _luastdout("x"))'), 0);
    assert.equal(lua.dostring('local v = _luastderr("y"); return v == nil'), true);
    assert.equal(lua.dostring('return select("#", coroutine.wrap(function() return _luastdwarn("z") end)())'), 0);
    assert.deepEqual(electron.take(), [sent('luastdout', 'x'), sent('luastderr', 'y'), sent('luastdwarn', 'z')]);
  });

  test('a call from a coroutine reads the coroutine\'s own stack', () => {
    const lua = luahost.new(paths.engine);
    const result = lua.dostring(
      'local co = coroutine.create(function(a, b) local c = coroutine.yield(); _luastdout(a, b, c); return "done" end)\n' +
        'coroutine.resume(co, "from", "co"); local ok, r = coroutine.resume(co, "resumed")\n' +
        '_luastdout("main", 1, 2, 3)\n' +
        'return r');
    assert.equal(text(result), 'done');
    assert.deepEqual(electron.take(), [sent('luastdout', 'from', 'co', 'resumed'), sent('luastdout', 'main', '1', '2', '3')]);
  });
});

describe('a replaced string.format that gives neither a string nor a number', () => {
  const cases = [['nil', 'nil'], ['a boolean', 'true'], ['false', 'false'], ['a table', '{}'], ['a function', 'print']];
  for (const [label, value] of cases) {
    test(`(${label}) fails the chunk, and nothing of that call is sent`, () => {
      const lua = luahost.new(paths.engine);
      lua.dostring(`local real = string.format; string.format = function(f, s) if s == "bad" then return ${value} end return real(f, s) end`);
      assert.equal(lua.dostring('_luastdout("ok", "bad")'), undefined);
      assert.deepEqual(electron.take(), [
        sent('luastderr', `[string "_luastdout("ok", "bad")"]:1: 'tostring' must return a string to 'print'`),
      ]);
      assert.equal(lua.dostring('_luastdout("ok"); return 1'), 1, 'the object goes on');
      assert.deepEqual(electron.take(), [sent('luastdout', 'ok')]);
    });
  }

  test('can be caught by the chunk, which then goes on', () => {
    const lua = luahost.new(paths.engine);
    lua.dostring('string.format = function() return nil end');
    const result = lua.dostring('local ok, err = pcall(_luastdout, "x"); string.format = nil; return err');
    assert.equal(text(result), "'tostring' must return a string to 'print'");
    assert.deepEqual(electron.take(), []);
  });
});

describe('nothing is sent while no chunk runs', () => {
  // The shutdown chunk of close and the finalisers that lua_close runs are
  // Lua code outside dostring; they leave their evidence in a file.
  const file = path.join(os.tmpdir(), `luahost-bridges-${process.pid}.txt`);
  afterEach(() => {
    fs.rmSync(file, { force: true });
    delete globalThis.closing;
  });
  const setUp = (lua, { finaliser = true } = {}) => lua.dostring(`
    local path = [==[${file}]==]
    local function note(...) local f = io.open(path, "a"); f:write(...); f:close() end
    tostring = function(v) note("tostring;"); return "t" end
    local co = coroutine.wrap(function() while true do note("co", select("#", _luastdout("c")), ";"); coroutine.yield() end end)
    system.shutdown = function()
      note("out", select("#", _luastdout("s")), ";err", select("#", _luastderr("e")), ";warn", select("#", _luastdwarn("w")), ";")
      co()
    end
    if ${finaliser} then
      local p = newproxy(true)
      getmetatable(p).__gc = function() note("gc", select("#", _luastdout("g")), ";") end
      keep = p
    end`);

  test('from the shutdown chunk, a coroutine it resumes, or a finaliser: no results, tostring not called', () => {
    const lua = luahost.new(paths.engine);
    setUp(lua);
    lua.close();
    assert.equal(fs.readFileSync(file, 'utf8'), 'out0;err0;warn0;co0;gc0;');
    assert.deepEqual(electron.take(), []);
  });

  test('from the shutdown chunk of a close that another object\'s chunk calls', () => {
    const outer = luahost.new(paths.engine);
    globalThis.closing = luahost.new(paths.engine);
    setUp(globalThis.closing);
    assert.equal(outer.dostring('_luajs("closing.close()"); _luastdout("outer"); return 3'), 3);
    assert.equal(fs.readFileSync(file, 'utf8'), 'out0;err0;warn0;co0;gc0;');
    assert.deepEqual(electron.take(), [sent('luastdout', 'outer')]);
  });

  test('from the finaliser when free closes the state', () => {
    const lua = luahost.new(paths.engine);
    setUp(lua);
    lua.free();
    assert.equal(fs.readFileSync(file, 'utf8'), 'out0;err0;warn0;co0;gc0;');
    assert.deepEqual(electron.take(), []);
  });
});

describe('a renderer that cannot take the message', () => {
  const renderers = [
    ['with a null ipcRenderer', () => { electron.ipcRenderer = null; }],
    ['with an undefined ipcRenderer', () => { electron.ipcRenderer = undefined; }],
    ['without a global require', () => { delete globalThis.require; }],
    ['whose require("electron") throws', () => { globalThis.require = () => { throw new Error('no electron'); }; }],
    ['whose require throws a non-error', () => { globalThis.require = () => { throw 42; }; }],
    ['whose ipcRenderer.send throws', () => { electron.ipcRenderer = { send() { throw new Error('send failed'); } }; }],
  ];
  for (const [label, arrange] of renderers) {
    test(`${label}: output and failure reports are dropped, dostring is unaffected`, () => {
      const lua = luahost.new(paths.engine);
      arrange();
      assert.equal(lua.dostring('_luastdout("x"); _luastdwarn(); _luastderr("y", 2); return 5'), 5);
      assert.equal(lua.dostring('_luastdout("x"); error("e")'), undefined);
      assert.equal(text(lua.dostring('local v, status = _luajs("\'js works\'"); return v')), 'js works');
      globalThis.require = standIn;
      electron.ipcRenderer = electron.recorder;
      assert.deepEqual(electron.take(), []);
      lua.dostring('_luastdout("back")');
      assert.deepEqual(electron.take(), [sent('luastdout', 'back')]);
    });
  }
});
