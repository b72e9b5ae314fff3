'use strict';
// Making LuaObjects and losing them: the argument check of new, libraries
// that do not load or lack a name, how a path reaches the loader, the
// loader's count when two objects share a library, and what the finaliser
// of a collected object does in each state.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths');
const { startTrace, isLoaded, loadedModules } = require('./support/engine');
const { runChild } = require('./support/child');
const { readPe } = require('./support/pe');
const { scratchDir, copyEngine, collectUntil } = require('./support/scratch');

const luahost = require(paths.luahost);
const scratch = scratchDir('luahost-objects');
const CHILD = { timeout: 60000 };

// The 26 names that an engine library must export.
const ENGINE_NAMES = [
  'mountROMFS', 'umountROMFS', 'initVROOTUnicode', 'initVROOTUTF8', 'resetScore',
  'lua_call', 'lua_close', 'lua_getfield', 'lua_gettop', 'luaL_error', 'lua_next',
  'lua_pcall', 'lua_pushinteger', 'lua_pushnil', 'lua_pushstring', 'lua_pushvalue',
  'lua_remove', 'lua_settop', 'lua_toboolean', 'lua_tolstring', 'lua_tonumber',
  'lua_type', 'luaL_loadstring', 'luaL_newstate', 'luaL_openlibs', 'luaL_register',
];

function throwsError(fn, message, label = message) {
  assert.throws(fn, (err) => {
    assert.equal(Object.getPrototypeOf(err), Error.prototype, `${label}: ${err && err.constructor.name} is an Error`);
    assert.equal(err.message, message, label);
    return true;
  }, `${label}: throws`);
}

// Each process report costs about two seconds under Wine, so checks of
// what is loaded are made once for a whole table of cases.
function assertLoaded(files, loaded = true) {
  const modules = loadedModules();
  for (const file of files) {
    assert.equal(modules.includes(path.basename(file).toLowerCase()), loaded, `${file} loaded: ${loaded}`);
  }
}

// Each [file, path given to new] must load that very file.
function assertEachLoads(cases) {
  const objects = cases.map(([, given]) => luahost.new(given));
  for (const object of objects) assert.equal(object.dostring('return 40 + 2'), 42);
  assertLoaded(cases.map(([file]) => file));
  for (const object of objects) object.free();
}

test('new with anything but exactly one string throws "Invalid argument" and loads nothing', () => {
  const engine = copyEngine(scratch);
  const cases = [
    { name: 'no argument', args: [] },
    { name: 'undefined', args: [undefined] },
    { name: 'a number', args: [42] },
    { name: 'a String object', args: [new String(engine)] },
    { name: 'two strings', args: [engine, engine] },
    { name: 'a string and an explicit undefined', args: [engine, undefined] },
  ];
  const trace = startTrace();
  for (const { name, args } of cases) {
    throwsError(() => luahost.new(...args), 'Invalid argument', name);
  }
  assertLoaded([engine], false);
  assert.deepEqual(trace.lines(), []);
  // The one right call, with a receiver that new ignores.
  const object = luahost.new.call({ not: 'used' }, engine);
  assert.equal(object.dostring('return 40 + 2'), 42);
  object.free();
});

test('new throws "No such file or directory" for a library that does not load or lacks a name, and keeps none loaded', async () => {
  const cases = [
    { name: 'a missing file', file: path.join(scratch, 'missing.dll') },
    { name: 'an empty path', file: '' },
    { name: 'a folder', file: scratch },
    { name: 'a file that is no library', file: __filename },
    ...ENGINE_NAMES.map((lacking) => ({ name: `an engine without ${lacking}`, file: paths.engineWithout(lacking), lacking })),
  ];
  const trace = startTrace();
  for (const { name, file, lacking } of cases) {
    if (lacking) {
      // The fixture must be a real library lacking just that name, or the
      // case would pass for the wrong reason.
      const exported = readPe(file).exports.names;
      assert.deepEqual(exported.slice().sort(), ENGINE_NAMES.filter((n) => n !== lacking).sort(), name);
    }
    throwsError(() => luahost.new(file), 'No such file or directory', name);
  }
  assertLoaded(cases.map(({ file }) => file).filter(Boolean), false);
  // The Failed objects are collected without a call into any engine.
  await collectUntil(() => false, 5);
  assert.deepEqual(trace.lines(), []);
});

test('the path ends at its first zero character', () => {
  const [a, b] = [copyEngine(scratch), copyEngine(scratch)];
  assertEachLoads([[a, `${a}\0garbage`], [b, `${b}\0`]]);
  throwsError(() => luahost.new(`\0${a}`), 'No such file or directory');
});

// A path of exactly `units` UTF-16 units under `root`, its folders named
// with characters of one, two and four UTF-8 bytes.
function pathOfLength(root, units, tag) {
  let dir = root;
  const folder = `é日本😀-${tag}-`.padEnd(100, 'd');
  while (units - path.join(dir, 'x').length > 150) dir = path.join(dir, folder);
  const stem = units - path.join(dir, '.dll').length;
  const file = path.join(dir, `${tag}-`.padEnd(stem, 'f') + '.dll');
  assert.equal(file.length, units);
  return file;
}

test('a path of 259 UTF-16 units, longer in UTF-8, reaches the loader whole', () => {
  const file = pathOfLength(scratch, 259, 'max');
  assert.ok(Buffer.byteLength(file) > 260, 'the UTF-8 form does not fit 260 bytes');
  copyEngine(path.dirname(file), path.basename(file));
  assertEachLoads([[file, file]]);
});

test('a path of 260 or more UTF-16 units either loads whole or throws with nothing loaded', CHILD, () => {
  // The report names modules in a buffer of MAX_PATH units, so long paths
  // are recognised there by their leading 200 units.
  const source = `
    const lh = require(${JSON.stringify(paths.luahost)});
    const files = JSON.parse(process.env.LUAHOST_FILES);
    const listing = () => {
      const loaded = process.report.getReport().sharedObjects.map((s) => s.toLowerCase());
      return (file) => loaded.some((s) => s.startsWith(file.slice(0, 200).toLowerCase()));
    };
    const objects = [];
    const out = files.map((file, i) => {
      try {
        objects[i] = lh.new(file);
        return { units: file.length, loaded: true, result: objects[i].dostring('return 40 + 2') };
      } catch (err) {
        return { units: file.length, loaded: false, error: err.message };
      }
    });
    let listed = listing();
    out.forEach((row, i) => (row.listed = listed(files[i])));
    for (const object of objects) if (object) object.free();
    listed = listing();
    out.forEach((row, i) => row.loaded && (row.listedAfterFree = listed(files[i])));
    console.log(JSON.stringify(out));
  `;
  const files = [260, 261, 300, 600].map((units) => pathOfLength(scratch, units, `long${units}`));
  for (const file of files) copyEngine(path.dirname(file), path.basename(file));
  const result = runChild(source, { env: { LUAHOST_FILES: JSON.stringify(files) } });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const rows = JSON.parse(result.stdout);
  assert.equal(rows.length, files.length);
  for (const row of rows) {
    const expected = row.loaded
      ? { units: row.units, loaded: true, result: 42, listed: true, listedAfterFree: false }
      : { units: row.units, loaded: false, error: 'No such file or directory', listed: false };
    assert.deepEqual(row, expected);
  }
});

test('non-ASCII paths load', () => {
  const cases = [
    ['é', 'moteur-é.dll'],
    ['日本', 'エンジン.dll'],
    ['😀', 'engine-😀.dll'],
    ['Ünï cødé 日本 😀', 'ÄÖÜ ß 中文 🎉.dll'],
  ];
  const files = cases.map(([folder, file]) => copyEngine(scratch, path.join(folder, file)));
  assertEachLoads(files.map((file) => [file, file]));
});

test('two objects from one path share one module, which the loader counts twice', () => {
  const engine = copyEngine(scratch);
  const trace = startTrace();
  const a = luahost.new(engine);
  const b = luahost.new(engine);
  a.dostring('owner = "a"');
  assert.equal(b.dostring('return owner'), undefined, 'each object has its own state');
  const states = trace.calls().filter(([call]) => call === 'luaL_newstate').map(([, ptr]) => ptr);
  assert.equal(new Set(states).size, 2);

  a.free();
  assert.ok(isLoaded(engine), 'still loaded for the other object');
  assert.equal(b.dostring('return 40 + 2'), 42);
  b.free();
  assert.equal(isLoaded(engine), false);
});

test('an object collected by the garbage collector closes its state, if any, and unloads its library', async () => {
  const active = copyEngine(scratch);
  const ready = copyEngine(scratch);
  const trace = startTrace();
  (() => {
    luahost.new(active).dostring('return 1');
    luahost.new(ready);
  })();
  assertLoaded([active, ready]);
  const unloaded = () => {
    const modules = loadedModules();
    return ![active, ready].some((file) => modules.includes(path.basename(file).toLowerCase()));
  };
  assert.ok(await collectUntil(unloaded), 'both libraries were unloaded');
  // One state was made, and closed without the shutdown chunk.
  const calls = trace.calls();
  const state = calls.length > 0 ? calls[0][1] : undefined;
  assert.deepEqual(calls, [['luaL_newstate', state], ['lua_close', state]]);
});

test('objects collected in the Failed or Released state call nothing in the engine', CHILD, () => {
  // A finaliser that called into an unloaded library would crash the child.
  // A canary object, collected with the others, shows when the finalisers
  // have run.
  const source = `
    const fs = require('node:fs');
    const path = require('node:path');
    const lh = require(${JSON.stringify(paths.luahost)});
    const { isLoaded, loadedModules } = require(${JSON.stringify(path.join(__dirname, 'support', 'engine'))});
    const [freed, leftState, canary, incomplete] = JSON.parse(process.env.LUAHOST_FILES);
    const collected = new Set();
    const registry = new FinalizationRegistry((name) => collected.add(name));
    const out = {};
    (() => {
      const a = lh.new(freed);
      a.dostring('return 1');
      a.free();
      registry.register(a, 'freed');
      const b = lh.new(leftState);
      b.dostring('return 2');
      try { b.free('x'); } catch (err) { out.freeWithArgument = err.message; }
      const modules = loadedModules();
      out.unloaded = ![freed, leftState].some((f) => modules.includes(path.basename(f).toLowerCase()));
      registry.register(b, 'leftState');
      for (let i = 0; i < 3; ++i) try { lh.new(incomplete); } catch {}
      const c = lh.new(canary);
      c.dostring('return 3');
      registry.register(c, 'canary');
    })();
    fs.appendFileSync(process.env.ENGINE_TRACE, 'collecting\\n');
    const round = () => {
      gc();
      return new Promise((resolve) => setImmediate(resolve));
    };
    (async () => {
      out.canaryUnloaded = false;
      for (let i = 0; i < 50 && !out.canaryUnloaded; ++i) {
        await round();
        out.canaryUnloaded = collected.size === 3 && !isLoaded(canary);
      }
      for (let i = 0; i < 3; ++i) await round();
      out.collected = [...collected].sort();
      console.log(JSON.stringify(out));
    })();
  `;
  const files = [copyEngine(scratch), copyEngine(scratch), copyEngine(scratch),
    copyEngine(scratch, undefined, paths.engineWithout('lua_close'))];
  const trace = startTrace();
  const result = runChild(source, { env: { LUAHOST_FILES: JSON.stringify(files) } });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(JSON.parse(result.stdout), {
    freeWithArgument: 'Invalid argument',
    unloaded: true,
    collected: ['canary', 'freed', 'leftState'],
    canaryUnloaded: true,
  });
  const calls = trace.calls();
  const states = calls.filter(([call]) => call === 'luaL_newstate').map(([, ptr]) => ptr);
  assert.equal(states.length, 3);
  const [freedState, leftState, canaryState] = states;
  assert.deepEqual(calls, [
    ['luaL_newstate', freedState],
    ['system.shutdown'],
    ['lua_close', freedState],
    ['luaL_newstate', leftState],
    ['luaL_newstate', canaryState],
    ['collecting'],
    ['lua_close', canaryState],
  ]);
});
