'use strict';
// Memory that runs short in a 32-bit host: a text argument that cannot be
// copied, a Lua state that cannot be opened. Each throws an Error and leaves
// the object usable; a crash would end the child host, so each case runs in
// one.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths');
const { runChild } = require('./support/child');
const { scratchDir } = require('./support/scratch');

const CHILD = { timeout: 90000 };

test('a text argument whose UTF-8 copy cannot be allocated throws an Error, and the object goes on', CHILD, () => {
  // With the address space filled in large pieces, no block of 40 MiB is
  // left for the copy of the string.
  const source = `
    const luahost = require(${JSON.stringify(paths.luahost)});
    const engine = ${JSON.stringify(paths.engine)};
    const lua = luahost.new(engine);
    lua.dostring('return 1');
    // Made outside the JavaScript heap, which the fill would leave no room
    // to flatten a rope in.
    const big = Buffer.alloc(40 << 20, 'x').toString('latin1');
    const calls = {
      vroot: () => lua.vroot(big),
      'mount, first text': () => lua.mount(big, 'b'),
      'mount, second text': () => lua.mount('a', big),
      umount: () => lua.umount(big),
      dostring: () => lua.dostring(big),
      new: () => luahost.new(big),
      'the class': () => new lua.constructor(big),
    };
    const hold = [];
    for (const size of [256, 64, 32].map((mb) => mb << 20)) {
      for (;;) { try { hold.push(new ArrayBuffer(size)); } catch { break; } }
    }
    const outcome = {};
    for (const [name, call] of Object.entries(calls)) {
      try { call(); outcome[name] = 'returned'; } catch (err) { outcome[name] = [err instanceof Error, err.message]; }
    }
    hold.length = 0;
    global.gc();
    outcome.after = [lua.dostring('return 2'), lua.vroot('v'), luahost.new(engine).dostring('return 3')];
    console.log(JSON.stringify(outcome));
  `;
  const child = runChild(source, CHILD);
  assert.equal(child.status, 0, child.stderr);
  const outcome = JSON.parse(child.stdout);
  const thrown = [true, 'Cannot allocate memory'];  // the C run time's text for ENOMEM
  assert.deepEqual(outcome, {
    vroot: thrown,
    'mount, first text': thrown,
    'mount, second text': thrown,
    umount: thrown,
    dostring: thrown,
    new: thrown,
    'the class': thrown,
    after: [2, null, 3],
  });
});

test('a state that runs out of memory while it is opened throws "No such device", is closed, and a later dostring tries again', CHILD, () => {
  // The test engine's allocator refuses more than ENGINE_ALLOC_LIMIT bytes
  // beyond the bare state; a full state needs about 20 kB. Every limit below
  // that runs short somewhere in the opening. The outcome goes to a file:
  // Lua 5.1 closes the C run time's stdout when memory runs out between
  // making the io library's stdout handle and marking it as not its own.
  const out = path.join(scratchDir('luahost-open'), 'outcomes.json');
  const source = `
    const { startTrace } = require(${JSON.stringify(require.resolve('./support/engine'))});
    const luahost = require(${JSON.stringify(paths.luahost)});
    const trace = startTrace();
    const outcomes = [];
    for (let limit = 256; limit <= 20480; limit += 256) {
      const lua = luahost.new(${JSON.stringify(paths.engine)});
      process.env.ENGINE_ALLOC_LIMIT = String(limit);
      trace.clear();
      let first;
      try { first = lua.dostring('return 1'); } catch (err) { first = [err instanceof Error, err.message]; }
      const calls = trace.calls();
      delete process.env.ENGINE_ALLOC_LIMIT;
      outcomes.push({ limit, first, calls, again: lua.dostring('return 2') });
      lua.free();
    }
    require('node:fs').writeFileSync(${JSON.stringify(out)}, JSON.stringify(outcomes));
  `;
  const child = runChild(source, CHILD);
  assert.equal(child.status, 0, child.stderr);
  const outcomes = JSON.parse(fs.readFileSync(out, 'utf8'));
  const failed = outcomes.filter((o) => Array.isArray(o.first));
  assert.ok(failed.length > 40, `only ${failed.length} limits ran short`);
  for (const o of outcomes) {
    if (Array.isArray(o.first)) {
      assert.deepEqual(o.first, [true, 'No such device'], `limit ${o.limit}`);
      // The half-made state was closed, and nothing else was done with it.
      const [made, closed] = o.calls;
      assert.deepEqual([o.calls.length, made[0], closed[0], closed[1]], [2, 'luaL_newstate', 'lua_close', made[1]], `limit ${o.limit}`);
      assert.equal(o.again, 2, `limit ${o.limit}: a later dostring made a working state`);
    } else {
      // Opened; with the least room the chunk itself ran short, a failure
      // that goes to the stderr channel as any other.
      assert.ok(o.first === 1 || o.first === undefined, `limit ${o.limit}: ${o.first}`);
    }
  }
  assert.equal(outcomes.at(-1).first, 1);
});
