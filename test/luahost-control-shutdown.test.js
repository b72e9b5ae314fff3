'use strict';
// The shutdown chunk that close and free run before they close a state,
// close/free reached from JavaScript inside a running chunk, and a state
// left behind by free(arg) meeting garbage collection.
const { test, describe, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths');
const { startTrace } = require('./support/engine');
const { runChild } = require('./support/child');
const { installGlobalRequire } = require('./support/renderer');
const {
  engineCopy, callsNaming, lastNewState,
} = require('./support/control');

const luahost = require(paths.luahost);
const electron = installGlobalRequire();
const trace = startTrace();
after(() => trace.clear());
const CHILD = { timeout: 60000 };

// Replaces system.shutdown with Lua code that uses every bridge. The
// engine's own shutdown (which the trace records) runs only when _luajs
// gave no results, so the trace tells whether _luajs did anything; the
// JavaScript it would run leaves a mark of its own.
const SHUTDOWN_PROBE = `
  marker = 42
  local engineShutdown = system.shutdown
  system.shutdown = function()
    _luastdout('stdout from shutdown')
    _luastderr('stderr from shutdown')
    _luastdwarn('stdwarn from shutdown')
    if select('#', _luajs("globalThis.shutdownJs = (globalThis.shutdownJs || 0) + 1; 'js'")) == 0 then
      engineShutdown()
    end
  end
`;

// A new object with an open state; the trace then holds nothing.
function withState(setup) {
  const object = luahost.new(paths.engine);
  object.dostring(setup);
  const state = lastNewState(trace);
  trace.clear();
  electron.take();
  return { object, state };
}

// What a later chunk says about the object: 'fresh state', 'old state'
// or 'no library'.
function stateOf(object) {
  try {
    return object.dostring('return marker') === 42 ? 'old state' : 'fresh state';
  } catch (err) {
    assert.equal(err.message, 'Invalid argument');
    return 'no library';
  }
}

describe('a shutdown that is missing or fails', () => {
  const setups = [
    ['no system table', 'system = nil'],
    ['system.shutdown is nil', 'system.shutdown = nil'],
    ['system is a number', 'system = 5'],
    ['system.shutdown is a string', "system.shutdown = 'later'"],
    ['system.shutdown raises', "system.shutdown = function() error('shutdown failed') end"],
    ['system.shutdown raises a table', 'system.shutdown = function() error({}) end'],
    ['system.shutdown returns values', "system.shutdown = function() return 1, 'two', {} end"],
  ];
  for (const call of ['close', 'free']) {
    for (const [what, setup] of setups) {
      test(`${call}() still closes the state when ${what}, and reports nothing`, () => {
        const s = withState(`marker = 42 ${setup}`);
        assert.equal(s.object[call](), undefined);
        assert.deepEqual(callsNaming(trace, s.state), [['lua_close', 'state']]);
        assert.deepEqual(electron.take(), [], 'no failure report is sent');
        assert.equal(stateOf(s.object), call === 'close' ? 'fresh state' : 'no library');
        s.object.free();
      });
    }
  }
});

describe('shutdown code run by close outside a chunk', () => {
  test('the probe itself sends and evaluates when a chunk calls it', () => {
    const s = withState(SHUTDOWN_PROBE);
    delete globalThis.shutdownJs;
    s.object.dostring('system.shutdown()');
    assert.deepEqual(electron.take().map((m) => m.channel), [
      'asynchronous-luastdout', 'asynchronous-luastderr', 'asynchronous-luastdwarn',
    ]);
    assert.equal(globalThis.shutdownJs, 1);
    assert.deepEqual(trace.calls(), [], 'the engine shutdown is skipped when _luajs gave results');
    s.object.free();
  });

  for (const call of ['close', 'free']) {
    test(`${call}(): its bridge calls send nothing and _luajs evaluates nothing`, () => {
      const s = withState(SHUTDOWN_PROBE);
      delete globalThis.shutdownJs;
      assert.equal(s.object[call](), undefined);
      assert.deepEqual(electron.take(), []);
      assert.equal(globalThis.shutdownJs, undefined, 'no JavaScript ran');
      // system.shutdown is recorded only when _luajs returned no results.
      assert.deepEqual(callsNaming(trace, s.state), [['system.shutdown'], ['lua_close', 'state']]);
      s.object.free();
    });
  }
});

describe('close or free of the object whose chunk is running', () => {
  for (const call of ['close()', 'free()', 'free(1)', 'close(1)']) {
    test(`${call} from _luajs gets 22 and "Invalid argument"; the chunk goes on, state and library intact`, () => {
      const s = withState(SHUTDOWN_PROBE);
      globalThis.running = s.object;
      try {
        const r = s.object.dostring(`
          local function pack(...) return select('#', ...), ... end
          local n, value, code, message = pack(_luajs("running.${call}"))
          marker = marker + 1
          _luastdout('goes on')
          return { n = n, valueIsNil = value == nil, code = code, message = message }
        `);
        assert.equal(r.n, 3);
        assert.equal(r.valueIsNil, true);
        assert.equal(r.code, 22);
        assert.equal(Buffer.from(r.message).toString(), 'Invalid argument');
        assert.deepEqual(electron.take(), [{ channel: 'asynchronous-luastdout', args: [['goes on']] }]);
        assert.deepEqual(trace.calls(), [], 'no shutdown, no lua_close');
        assert.equal(s.object.dostring('return marker'), 43, 'the same state');
        s.object.reset();
        assert.deepEqual(trace.calls(), [['resetScore']], 'the library is still there');
      } finally {
        delete globalThis.running;
        s.object.free();
      }
    });
  }

  test('close() from a nested dostring of the same object is refused too', () => {
    const s = withState('marker = 42');
    globalThis.running = s.object;
    globalThis.nested = () => {
      globalThis.innerCode = s.object.dostring('local value, code = _luajs("running.close()") return code');
    };
    try {
      s.object.dostring('_luajs("nested()")');
      assert.equal(globalThis.innerCode, 22);
      assert.deepEqual(trace.calls(), []);
      assert.equal(s.object.dostring('return marker'), 42);
    } finally {
      delete globalThis.running;
      delete globalThis.nested;
      delete globalThis.innerCode;
      s.object.free();
    }
  });
});

// A chunk of one object closes or frees another object, whose shutdown
// code uses every bridge. Run in a child: with two different engine
// libraries a bridge that mixed them up could bring the host down.
test('close or free of another object inside a chunk: its shutdown output is not sent, nothing crashes', CHILD, () => {
  const copy = engineCopy();
  const traceFile = path.join(os.tmpdir(), `control-cross-${process.pid}.txt`);
  fs.rmSync(traceFile, { force: true });
  const source = `
    const P = ${JSON.stringify({ luahost: paths.luahost, engine: paths.engine, copy, renderer: require.resolve('./support/renderer'), traceFile })};
    const fs = require('fs');
    const luahost = require(P.luahost);
    const electron = require(P.renderer).installGlobalRequire();
    const readTrace = () => {
      const lines = fs.existsSync(P.traceFile) ? fs.readFileSync(P.traceFile, 'utf8').split('\\n').filter(Boolean) : [];
      fs.rmSync(P.traceFile, { force: true });
      return lines.map((l) => l.split('\\t'));
    };
    const results = [];
    const pairs = [['engine', 'engine'], ['engine', 'copy'], ['copy', 'engine']];
    for (const [outerLib, otherLib] of pairs) {
      for (const call of ['close', 'free']) {
        const outer = luahost.new(P[outerLib]);
        const other = luahost.new(P[otherLib]);
        other.dostring(${JSON.stringify(SHUTDOWN_PROBE)});
        outer.dostring('marker = 1');
        readTrace();
        electron.take();
        globalThis.other = other;
        delete globalThis.shutdownJs;
        const value = outer.dostring(\`
          _luastdout('before')
          local n = select('#', _luajs("other.\${call}()"))
          _luastdout('after', n)
          return marker
        \`);
        const sent = electron.take();
        const engine = readTrace();
        let otherAfter;
        try { otherAfter = other.dostring('return marker') === 42 ? 'old state' : 'fresh state'; }
        catch (e) { otherAfter = e.message; }
        results.push({ outerLib, otherLib, call, value, sent, engine, js: globalThis.shutdownJs, otherAfter,
          outerAfter: outer.dostring('return marker') });
        outer.free();
        other.free();
      }
    }
    process.stdout.write(JSON.stringify(results));
  `;
  const child = runChild(source, { env: { ENGINE_TRACE: traceFile }, timeout: 50000 });
  fs.rmSync(traceFile, { force: true });
  assert.equal(child.status, 0, `child exit (stderr: ${child.stderr})`);
  const results = JSON.parse(child.stdout);
  assert.equal(results.length, 6);
  for (const r of results) {
    const what = `${r.call} of an object of ${r.otherLib} from a chunk of ${r.outerLib}`;
    assert.equal(r.value, 1, `${what}: the chunk returns its own result`);
    assert.deepEqual(r.sent, [
      { channel: 'asynchronous-luastdout', args: [['before']] },
      { channel: 'asynchronous-luastdout', args: [['after', '2']] },
    ], `${what}: only the running chunk's output is sent`);
    assert.equal(r.js, undefined, `${what}: the shutdown code's _luajs ran nothing`);
    assert.deepEqual(r.engine.map((c) => c[0]), ['system.shutdown', 'lua_close'],
      `${what}: the shutdown ran with _luajs giving no results, then the state closed`);
    assert.equal(r.otherAfter, r.call === 'close' ? 'fresh state' : 'Invalid argument', what);
    assert.equal(r.outerAfter, 1, `${what}: the running chunk's state is intact`);
  }
});

// free(1) with a state open leaves the state and drops the library. The
// state can never be closed now, not by close(), free(), collection of the
// object or the host's exit. A plain object collected beside it shows that
// collection does run finalisers here.
test('a state left by free(arg) is never touched again, also when its object is collected', CHILD, () => {
  const traceFile = path.join(os.tmpdir(), `control-gc-${process.pid}.txt`);
  fs.rmSync(traceFile, { force: true });
  const source = `
    const luahost = require(${JSON.stringify(paths.luahost)});
    const engine = ${JSON.stringify(paths.engine)};
    const errors = [];
    const leave = () => {
      const o = luahost.new(engine);
      o.dostring('x = 1');
      try { o.free(1); } catch (e) { errors.push(e.message); }
      return o;
    };
    let left = leave();
    left.close();
    left.free();
    let plain = luahost.new(engine);
    plain.dostring('x = 1');
    globalThis.kept = leave();  // alive until the host exits
    const collected = new Set();
    const registry = new FinalizationRegistry((name) => collected.add(name));
    registry.register(left, 'left');
    registry.register(plain, 'plain');
    left = plain = null;
    (async () => {
      const closes = () => require('fs').readFileSync(process.env.ENGINE_TRACE, 'utf8').split('\\n')
        .filter((l) => l.startsWith('lua_close')).length;
      for (let i = 0; i < 100 && (collected.size < 2 || closes() === 0); i++) {
        globalThis.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      process.stdout.write(JSON.stringify({ errors, collected: [...collected].sort() }));
    })();
  `;
  const child = runChild(source, { env: { ENGINE_TRACE: traceFile }, timeout: 50000 });
  const lines = fs.existsSync(traceFile) ? fs.readFileSync(traceFile, 'utf8').split('\n').filter(Boolean) : [];
  fs.rmSync(traceFile, { force: true });
  assert.equal(child.status, 0, `child exit (stderr: ${child.stderr})`);
  const out = JSON.parse(child.stdout);
  assert.deepEqual(out.errors, ['Invalid argument', 'Invalid argument']);
  assert.deepEqual(out.collected, ['left', 'plain']);
  const calls = lines.map((l) => l.split('\t'));
  const states = calls.filter((c) => c[0] === 'luaL_newstate').map((c) => c[1]);
  assert.equal(states.length, 3);
  const [leftState, plainState, keptState] = states;
  assert.deepEqual(calls.filter((c) => c[0] !== 'luaL_newstate'), [['lua_close', plainState]],
    'only the plain object\'s state is closed, by its finaliser without the shutdown chunk');
  assert.notEqual(leftState, keptState);
});
