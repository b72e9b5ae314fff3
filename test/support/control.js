'use strict';
// Helpers for the close/free/mount/umount/vroot/reset tests: uniquely named
// copies of the test engine (so that "is the library still loaded" can be
// asked of one object alone), error checks, and a reader of the engine's
// trace that names an object's state pointer.
const assert = require('node:assert/strict');
const { scratchDir, copyEngine } = require('./scratch');

const copies = scratchDir('luahost-control');

// A fresh copy of engine.dll under a name no other load in the process has.
const engineCopy = () => copyEngine(copies);

// The call throws an Error with this message and no code.
function throwsError(fn, message, what) {
  assert.throws(fn, (err) => {
    assert.ok(err instanceof Error, `${what}: an Error`);
    assert.equal(err.message, message, what);
    assert.equal(err.code, undefined, `${what}: no code`);
    return true;
  }, what);
}

const throwsInvalid = (fn, what) => throwsError(fn, 'Invalid argument', what);

// The recorded calls, with the given state pointer written as 'state'.
function callsNaming(trace, state) {
  return trace.calls().map((c) =>
    (c[0] === 'lua_close' || c[0] === 'luaL_newstate') && c[1] === state ? [c[0], 'state'] : c,
  );
}

// The pointer of the last state the engine created, from its trace.
function lastNewState(trace) {
  const made = trace.calls().filter((c) => c[0] === 'luaL_newstate');
  return made.length ? made[made.length - 1][1] : undefined;
}

module.exports = { engineCopy, throwsError, throwsInvalid, callsNaming, lastNewState };
