'use strict';
// luahost as JavaScript first meets it: the exports, the class behind every
// object, its seven methods, the class called directly, and initialisation
// from a second environment.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { isLoaded } = require('./support/engine');
const { runChild } = require('./support/child');
const { scratchDir, copyEngine } = require('./support/scratch');

const luahost = require(paths.luahost);
const scratch = scratchDir('luahost-module');
const METHODS = ['close', 'mount', 'umount', 'vroot', 'reset', 'dostring', 'free'];

// The error must be of exactly this class, not merely carry its name.
function throwsExactly(fn, Type, message) {
  assert.throws(fn, (err) => {
    assert.equal(Object.getPrototypeOf(err), Type.prototype, `${err && err.constructor.name} is a ${Type.name}`);
    assert.equal(err.message, message);
    return true;
  });
}

test('the exports hold exactly one own property, new, a function without a name', () => {
  assert.deepEqual(Reflect.ownKeys(luahost), ['new']);
  assert.equal(typeof luahost.new, 'function');
  assert.equal(luahost.new.name, '');
  assert.equal('LuaObject' in luahost, false);
});

test('an object made by new belongs to the class LuaObject, whose seven methods are fixed', () => {
  const object = luahost.new(paths.engine);
  const proto = Object.getPrototypeOf(object);
  const LuaObject = proto.constructor;
  assert.equal(typeof LuaObject, 'function');
  assert.equal(LuaObject.name, 'LuaObject');
  assert.ok(object instanceof LuaObject);
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), METHODS);
  assert.deepEqual(Object.getOwnPropertySymbols(proto), []);
  assert.deepEqual(Object.keys(object), [], 'the object itself carries nothing');
  for (const name of METHODS) {
    const { value, ...attributes } = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof value, 'function', name);
    assert.deepEqual(attributes, { writable: false, enumerable: false, configurable: false }, name);
  }
  object.free();
});

test('dostring returns the value of the chunk, and the six other methods return undefined', () => {
  delete process.env.ENGINE_MOUNT_RESULT;
  delete process.env.ENGINE_UMOUNT_RESULT;
  const object = luahost.new(paths.engine);
  assert.equal(object.dostring('return 40 + 2'), 42);
  assert.equal(object.mount('a', 'b'), undefined);
  assert.equal(object.umount('a'), undefined);
  assert.equal(object.vroot('root'), undefined);
  assert.equal(object.reset(), undefined);
  assert.equal(object.close(), undefined);
  assert.equal(object.free(), undefined);
});

test('the class called without new throws the TypeError of class constructors', () => {
  const LuaObject = luahost.new(paths.engine).constructor;
  const message = "Class constructors cannot be invoked without 'new'";
  throwsExactly(() => LuaObject(paths.engine), TypeError, message);
  throwsExactly(() => LuaObject.call({}, paths.engine), TypeError, message);
});

test('the class called with new and a string constructs as new(path) does, further arguments ignored', () => {
  const LuaObject = luahost.new(paths.engine).constructor;
  const object = new LuaObject(paths.engine, 'ignored', 7, {});
  assert.ok(object instanceof LuaObject);
  assert.equal(object.dostring('return 40 + 2'), 42);
  object.free();
  throwsExactly(() => new LuaObject(paths.engineWithout('lua_call')), Error, 'No such file or directory');
  throwsExactly(() => new LuaObject(''), Error, 'No such file or directory');
});

test('the class called with new and no string first throws the TypeError of the string read', () => {
  const LuaObject = luahost.new(paths.engine).constructor;
  const engine = copyEngine(scratch);
  const cases = [[], [undefined], [42], [new String(engine)], [null, engine]];
  for (const args of cases) {
    throwsExactly(() => new LuaObject(...args), TypeError, 'A string was expected');
  }
  assert.equal(isLoaded(engine), false, 'no library was loaded');
});

test('a second environment is refused while the first holds the module, which keeps working', { timeout: 60000 }, () => {
  // A worker that initialises first and ends hands the module back; a worker
  // that comes while the main environment holds it is refused.
  const source = `
    const { Worker } = require('node:worker_threads');
    const luahost = ${JSON.stringify(paths.luahost)};
    const engine = ${JSON.stringify(paths.engine)};
    const worker = (code) => new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true, workerData: { luahost, engine } });
      let message;
      w.on('message', (m) => (message = m));
      w.on('error', reject);
      w.on('exit', (code) => resolve({ code, message }));
    });
    const attempt = \`
      const { parentPort, workerData } = require('node:worker_threads');
      try {
        const lh = require(workerData.luahost);
        parentPort.postMessage({ result: lh.new(workerData.engine).dostring('return 6 * 7') });
      } catch (err) {
        parentPort.postMessage({ error: [err.constructor.name, err.message] });
      }
    \`;
    (async () => {
      const out = { before: await worker(attempt) };
      const lh = require(luahost);
      const object = lh.new(engine);
      out.main = object.dostring('return 1');
      out.during = await worker(attempt);
      out.after = [object.dostring('return 2'), lh.new(engine).dostring('return 3')];
      console.log(JSON.stringify(out));
    })();
  `;
  const result = runChild(source);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(JSON.parse(result.stdout), {
    before: { code: 0, message: { result: 42 } },
    main: 1,
    during: {
      code: 0,
      message: { error: ['Error', 'luahost is in use by another JavaScript environment of this process'] },
    },
    after: [2, 3],
  });
});

test('a repeated initialisation in one environment makes every new construct the class defined last', { timeout: 60000 }, () => {
  const source = `
    const first = require(${JSON.stringify(paths.luahost)});
    const before = first.new(${JSON.stringify(paths.engine)});
    delete require.cache[${JSON.stringify(paths.luahost)}];
    const second = require(${JSON.stringify(paths.luahost)});
    const a = first.new(${JSON.stringify(paths.engine)});
    const b = second.new(${JSON.stringify(paths.engine)});
    console.log(JSON.stringify({
      freshExports: first !== second,
      freshNew: first.new !== second.new,
      sameClass: a.constructor === b.constructor,
      newerClass: a.constructor !== before.constructor,
      firstIsLast: a instanceof b.constructor,
      secondIsLast: b instanceof b.constructor,
      oldIsOld: before instanceof before.constructor && !(before instanceof b.constructor),
      names: [a.constructor.name, b.constructor.name],
      results: [a.dostring('return 1'), b.dostring('return 2'), before.dostring('return 3')],
    }));
  `;
  const result = runChild(source);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(JSON.parse(result.stdout), {
    freshExports: true,
    freshNew: true,
    sameClass: true,
    newerClass: true,
    firstIsLast: true,
    secondIsLast: true,
    oldIsOld: true,
    names: ['LuaObject', 'LuaObject'],
    results: [1, 2, 3],
  });
});

