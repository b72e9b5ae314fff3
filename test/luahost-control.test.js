'use strict';
// close, free, mount, umount, vroot and reset on objects in each of their
// four conditions (library loaded or not, Lua state open or not): what the
// call returns or throws, what the test engine was asked to do, and the
// condition the object is left in.
const { test, describe, before, after } = require('node:test');
const path = require('node:path');
const assert = require('node:assert/strict');
const { inspect } = require('node:util');
const paths = require('./support/paths');
const { startTrace, isLoaded, loadedModules } = require('./support/engine');
const { installGlobalRequire } = require('./support/renderer');
const {
  engineCopy, throwsError, throwsInvalid, callsNaming, lastNewState,
} = require('./support/control');

const luahost = require(paths.luahost);
const electron = installGlobalRequire();
const trace = startTrace();
after(() => trace.clear());

const LOADED_NO_STATE = 'loaded, no state';
const LOADED_OPEN = 'loaded, state open';
const FREED_NO_STATE = 'no library, no state';
const FREED_OPEN = 'no library, state open';
const NO_LIBRARY = 'no library';

// How each condition is reached; the open state holds marker = 42.
const reach = {
  [LOADED_NO_STATE]: () => {},
  [LOADED_OPEN]: (o) => o.dostring('marker = 42'),
  [FREED_NO_STATE]: (o) => o.free(),
  [FREED_OPEN]: (o) => {
    o.dostring('marker = 42');
    throwsInvalid(() => o.free(1), 'free(1) with a state open');
  },
};

// An object of its own engine copy, brought into a condition; the trace is
// cleared afterwards, so it holds only what the test does next.
function subject(condition) {
  const file = engineCopy();
  const object = luahost.new(file);
  reach[condition](object);
  const state = lastNewState(trace);
  trace.clear();
  electron.take();
  return { file, object, state };
}

// Tells the condition from outside. Without the library nothing of the
// engine may run again: dostring throws, close() and free() do nothing (a
// state that free left behind is never touched). With it, a chunk tells
// whether it still runs in the old state (marker 42) or in a fresh one.
// `loaded`, when given, is what the process's list of DLLs says of the
// object's engine copy (asking it costs seconds under Wine, so callers ask
// once for many objects).
function conditionOf({ object }, loaded) {
  trace.clear();
  let marker;
  let error;
  try {
    marker = object.dostring('return marker');
  } catch (err) {
    error = err;
  }
  const fresh = trace.calls().some((c) => c[0] === 'luaL_newstate');
  let condition;
  if (error) {
    assert.equal(error.message, 'Invalid argument', 'dostring without a library');
    assert.equal(object.close(), undefined);
    assert.equal(object.free(), undefined);
    assert.deepEqual(trace.calls(), [], 'nothing of the engine runs without its library');
    if (loaded !== undefined) assert.equal(loaded, false, 'the engine library is unloaded');
    condition = NO_LIBRARY;
  } else {
    if (loaded !== undefined) assert.equal(loaded, true, 'the engine library is loaded');
    if (marker === 42 && !fresh) condition = LOADED_OPEN;
    else if (marker === undefined && fresh) condition = LOADED_NO_STATE;
    else condition = `inconsistent (marker ${marker}, fresh state ${fresh})`;
    object.free();
  }
  trace.clear();
  return condition;
}

// Which of these files are loaded now, with one look at the process.
function loadedNow(files) {
  const names = new Set(loadedModules());
  return new Map(files.map((f) => [f, names.has(path.basename(f).toLowerCase())]));
}

// Runs a call, keeping what it returned or threw.
function attempt(fn) {
  try {
    return { result: fn() };
  } catch (error) {
    return { error };
  }
}

function assertOutcome(outcome, throws, what) {
  if (throws) {
    assert.ok(outcome.error instanceof Error, `${what} throws an Error`);
    assert.equal(outcome.error.message, throws, what);
    assert.equal(outcome.error.code, undefined, `${what}: no code`);
  } else {
    assert.equal(outcome.error, undefined, `${what} does not throw`);
    assert.equal(outcome.result, undefined, `${what} returns undefined`);
  }
}

const fmt = (args) => args.map((a) => inspect(a)).join(', ');
const unchanged = (from) => (from.startsWith('no library') ? NO_LIBRARY : from);
const SHUTDOWN_AND_CLOSE = [['system.shutdown'], ['lua_close', 'state']];
const ANY = [LOADED_NO_STATE, LOADED_OPEN, FREED_NO_STATE, FREED_OPEN];
const LOADED = [LOADED_NO_STATE, LOADED_OPEN];
const FREED = [FREED_NO_STATE, FREED_OPEN];
const SOME_ARGS = [[1], [undefined], ['a']];

// One row per condition and call: the call's arguments, the error it
// throws (none: it returns undefined), the engine calls it makes and the
// condition after it.
const rows = [
  { from: [LOADED_NO_STATE], call: 'close', args: [[]], engine: [], to: LOADED_NO_STATE },
  { from: [LOADED_OPEN], call: 'close', args: [[]], engine: SHUTDOWN_AND_CLOSE, to: LOADED_NO_STATE },
  { from: ANY, call: 'close', args: SOME_ARGS, throws: 'Invalid argument', engine: [], to: 'unchanged' },
  { from: [LOADED_NO_STATE], call: 'free', args: [[]], engine: [], to: NO_LIBRARY },
  { from: [LOADED_OPEN], call: 'free', args: [[]], engine: SHUTDOWN_AND_CLOSE, to: NO_LIBRARY },
  // With a state open the state stays, the library goes; the condition
  // check then proves that close() and free() leave that state alone.
  { from: LOADED, call: 'free', args: SOME_ARGS, throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'free', args: SOME_ARGS, throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'close', args: [[]], engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'free', args: [[]], engine: [], to: NO_LIBRARY },
  { from: LOADED, call: 'mount', args: [['rom', 'mnt']], engine: [['mountROMFS', 'rom', 'mnt']], to: 'unchanged' },
  { from: LOADED, call: 'umount', args: [['mnt']], engine: [['umountROMFS', 'mnt']], to: 'unchanged' },
  { from: LOADED, call: 'vroot', args: [['root']], engine: [['initVROOTUTF8', 'root']], to: 'unchanged' },
  { from: LOADED, call: 'reset', args: [[]], engine: [['resetScore']], to: 'unchanged' },
  { from: FREED, call: 'mount', args: [['rom', 'mnt']], throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'umount', args: [['mnt']], throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'vroot', args: [['root']], throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'reset', args: [[]], throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
  { from: FREED, call: 'dostring', args: [['return 1']], throws: 'Invalid argument', engine: [], to: NO_LIBRARY },
];

describe('each call in each condition', () => {
  const cases = [];
  for (const row of rows) {
    for (const from of row.from) {
      for (const args of row.args) {
        const to = row.to === 'unchanged' ? unchanged(from) : row.to;
        const outcome = row.throws ? `throws "${row.throws}"` : 'returns undefined';
        cases.push({ row, from, args, to, name: `${from}: ${row.call}(${fmt(args)}) ${outcome} and leaves ${to}` });
      }
    }
  }
  // Every call first, then one look at which libraries are still loaded.
  let loaded;
  before(() => {
    for (const c of cases) {
      c.subject = subject(c.from);
      c.outcome = attempt(() => c.subject.object[c.row.call](...c.args));
      c.engine = callsNaming(trace, c.subject.state);
      c.sent = electron.take();
      trace.clear();
    }
    loaded = loadedNow(cases.map((c) => c.subject.file));
  });
  for (const c of cases) {
    test(c.name, () => {
      assertOutcome(c.outcome, c.row.throws, c.row.call);
      assert.deepEqual(c.engine, c.row.engine, 'engine calls');
      assert.deepEqual(c.sent, [], 'no output is sent');
      assert.equal(conditionOf(c.subject, loaded.get(c.subject.file)), c.to);
    });
  }
});

describe('argument checks', () => {
  // Neither a String object nor an object that converts to a string is a
  // string; nothing may be coerced.
  let coerced = false;
  const sneaky = { toString: () => ((coerced = true), 'a'), valueOf: () => ((coerced = true), 'a') };
  const bad = {
    mount: [[], ['a'], ['a', 'b', 'c'], [1, 'b'], ['a', 1], [1, 2], [undefined, 'b'], ['a', undefined],
      [undefined, undefined], [null, 'b'], [new String('a'), 'b'], ['a', Symbol('b')], [sneaky, 'b'], ['a', sneaky]],
    umount: [[], ['a', 'b'], [1], [undefined], [null], [new String('a')], [Symbol('a')], [sneaky], [['a']]],
    vroot: [[], ['a', 'b'], [1], [undefined], [null], [new String('a')], [Symbol('a')], [sneaky], [['a']]],
    reset: [[undefined], [1], ['a'], [null, null]],
  };
  for (const from of [LOADED_NO_STATE, LOADED_OPEN, FREED_NO_STATE, FREED_OPEN]) {
    for (const [method, cases] of Object.entries(bad)) {
      test(`${from}: ${method} with a wrong count or a non-string throws "Invalid argument" and calls nothing`, () => {
        const s = subject(from);
        coerced = false;
        for (const args of cases) {
          throwsInvalid(() => s.object[method](...args), `${method}(${fmt(args)})`);
        }
        assert.equal(coerced, false, 'no argument was converted');
        assert.deepEqual(trace.calls(), [], 'no engine function ran and no state was made');
        assert.equal(conditionOf(s), unchanged(from));
      });
    }
  }
});

describe('texts the engine receives', () => {
  test('mountROMFS receives argument 1 first and argument 2 second', () => {
    const s = subject(LOADED_NO_STATE);
    s.object.mount('first', 'second');
    s.object.mount('second', 'first');
    assert.deepEqual(trace.calls(), [['mountROMFS', 'first', 'second'], ['mountROMFS', 'second', 'first']]);
    s.object.free();
  });

  const texts = [
    ['an ASCII', 'rom/data.bin', 'rom/data.bin'],
    ['a UTF-8', 'Grüße/日本語/😀', 'Grüße/日本語/😀'],
    ['an empty', '', ''],
    ['a NUL inside the', 'ab\0cd', 'ab'],
    ['a NUL leading the', '\0ab', ''],
    ['two NULs in the', 'é\0x\0y', 'é'],
  ];
  for (const [what, text, seen] of texts) {
    test(`${what} text: every engine function receives ${inspect(seen)}`, () => {
      const s = subject(LOADED_NO_STATE);
      s.object.mount(text, `${text}|2`);
      s.object.mount('1', text);
      s.object.umount(text);
      s.object.vroot(text);
      const second = `${text}|2`.split('\0')[0];
      assert.deepEqual(trace.calls(), [
        ['mountROMFS', seen, second],
        ['mountROMFS', '1', seen],
        ['umountROMFS', seen],
        ['initVROOTUTF8', seen],
      ]);
      s.object.free();
    });
  }
});

describe('engine results', () => {
  const failures = [
    ['mount', 'ENGINE_MOUNT_RESULT', ['rom', 'mnt'], ['mountROMFS', 'rom', 'mnt']],
    ['umount', 'ENGINE_UMOUNT_RESULT', ['mnt'], ['umountROMFS', 'mnt']],
  ];
  for (const [method, variable, args, call] of failures) {
    for (const from of LOADED) {
      test(`${from}: ${method} throws "No such file or directory" for any nonzero engine result`, () => {
        const s = subject(from);
        try {
          for (const result of ['1', '-1', '2', '2147483647']) {
            process.env[variable] = result;
            throwsError(() => s.object[method](...args), 'No such file or directory', `${variable}=${result}`);
          }
          process.env[variable] = '0';
          assert.equal(s.object[method](...args), undefined, `${variable}=0`);
        } finally {
          delete process.env[variable];
        }
        assert.deepEqual(trace.calls(), [call, call, call, call, call]);
        assert.equal(conditionOf(s), from);
      });
    }
  }

  test('vroot and reset return undefined though the engine returns nonzero', () => {
    // The test engine's initVROOTUTF8 and resetScore both return 7; a failing
    // mount result must not leak into them either.
    const s = subject(LOADED_OPEN);
    process.env.ENGINE_MOUNT_RESULT = '1';
    process.env.ENGINE_UMOUNT_RESULT = '1';
    try {
      assert.equal(s.object.vroot('root'), undefined);
      assert.equal(s.object.reset(), undefined);
    } finally {
      delete process.env.ENGINE_MOUNT_RESULT;
      delete process.env.ENGINE_UMOUNT_RESULT;
    }
    assert.deepEqual(trace.calls(), [['initVROOTUTF8', 'root'], ['resetScore']]);
    assert.equal(conditionOf(s), LOADED_OPEN);
  });
});

test('the four engine methods work before any dostring and make no state', () => {
  const s = subject(LOADED_NO_STATE);
  s.object.mount('rom', 'mnt');
  s.object.umount('mnt');
  s.object.vroot('root');
  s.object.reset();
  assert.deepEqual(trace.calls(), [
    ['mountROMFS', 'rom', 'mnt'], ['umountROMFS', 'mnt'], ['initVROOTUTF8', 'root'], ['resetScore'],
  ]);
  // Had any of them made a state, this chunk would not need a new one.
  trace.clear();
  assert.equal(s.object.dostring('return 5'), 5);
  assert.deepEqual(trace.calls().map((c) => c[0]), ['luaL_newstate']);
  s.object.free();
});

test('close() twice: the second call does nothing', () => {
  const s = subject(LOADED_OPEN);
  s.object.close();
  assert.deepEqual(callsNaming(trace, s.state), SHUTDOWN_AND_CLOSE);
  trace.clear();
  assert.equal(s.object.close(), undefined);
  assert.deepEqual(trace.calls(), []);
  assert.equal(conditionOf(s), LOADED_NO_STATE);
});

test('free() leaves a second object of the same library working', () => {
  const file = engineCopy();
  const a = luahost.new(file);
  const b = luahost.new(file);
  b.dostring('marker = 42');
  a.dostring('marker = 1');
  a.free();
  trace.clear();
  assert.equal(b.dostring('return marker'), 42, 'b keeps its load and its state');
  b.reset();
  assert.deepEqual(trace.calls(), [['resetScore']]);
  b.free();
  assert.ok(!isLoaded(file));
});
