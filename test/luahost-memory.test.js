'use strict';
// Memory that runs short in a 32-bit host: a text argument that cannot be
// copied, a Lua state that cannot be opened. Each throws an Error and leaves
// the object usable; a crash would end the child host, so each case runs in
// one.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runChild } = require('./support/child');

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
