'use strict';
// Long runs that would show leaks: many chunks of every kind, many objects
// made, freed and collected. The host's memory and kernel handles must end
// where they started, within a small margin, and no engine may stay loaded.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { isLoaded } = require('./support/engine');
const { installGlobalRequire } = require('./support/renderer');
const { scratchDir, copyEngine } = require('./support/scratch');

const electron = installGlobalRequire();
const luahost = require(paths.luahost);

// After warm-up the host's memory wanders by several MiB as the collectors
// of both heaps and the external buffers come and go; a leak of a few
// hundred bytes per call over these runs exceeds this.
const MEMORY_MARGIN = 32 * 1024 * 1024;
// A handle probe value climbs by 4 per leaked handle.
const HANDLE_MARGIN = 4 * 16;

const tick = () => new Promise((resolve) => setImmediate(resolve));

async function settle() {
  for (let i = 0; i < 4; i++) {
    global.gc();
    await tick();
  }
}

// Handles are measured from a separate object, so that its own state is not
// part of what is counted.
function handleProbe(probe) {
  return probe.dostring('return system.handleprobe()');
}

test('100,000 chunks of results, failures and bridge calls leak nothing', { timeout: 600000 }, async (t) => {
  const file = copyEngine(scratchDir('soak'), 'soak-chunks.dll');
  const probe = luahost.new(paths.engine);
  const lua = luahost.new(file);
  const chunks = [
    'return {n = 1, s = "text", t = {true, false}}',
    'error("failure " .. 1)',
    '_luastdout("out", 1, nil) return 2',
    'local v, s = _luajs("\'js\' + 1") _luastdwarn(v, s) return v',
    'local t = {} for i = 1, 20 do t[i] = tostring(i) end return t',
    'return nosuchfunction()',
    'x = (x or 0) + 1 return x',
    'local v, s, m = _luajs("throw new Error(\'e\')") _luastderr(m) return s',
  ];
  // An application's chunks run from events: between them the host runs
  // the finalisers of the buffers that earlier results left (Node defers
  // them to the event loop), so the run yields as often.
  const run = async (count) => {
    for (let i = 0; i < count; i++) {
      lua.dostring(chunks[i % chunks.length]);
      if (i % 1000 === 999) {
        electron.take();
        await tick();
      }
    }
    electron.take();
  };
  // The allocators of both heaps settle within the first chunks.
  await run(50000);
  await settle();
  const memoryBefore = process.memoryUsage().rss;
  const handlesBefore = handleProbe(probe);

  await run(100000);
  await settle();
  const memoryAfter = process.memoryUsage().rss;
  const handlesAfter = handleProbe(probe);

  t.diagnostic(`memory ${memoryBefore} -> ${memoryAfter} bytes, handle probe ${handlesBefore} -> ${handlesAfter}`);
  assert.ok(memoryAfter - memoryBefore < MEMORY_MARGIN, `memory grew by ${memoryAfter - memoryBefore} bytes`);
  assert.ok(handlesAfter - handlesBefore <= HANDLE_MARGIN, `handle probe went from ${handlesBefore} to ${handlesAfter}`);
  assert.equal(lua.dostring('return x'), (100000 + 50000) / chunks.length);

  lua.free();
  probe.free();
  assert.equal(isLoaded(file), false);
  assert.equal(isLoaded(paths.engine), false);
});

test('10,000 objects made, used, freed or collected leak nothing', { timeout: 600000 }, async (t) => {
  const file = copyEngine(scratchDir('soak'), 'soak-objects.dll');
  const probe = luahost.new(paths.engine);
  const cycle = async (count) => {
    for (let i = 0; i < count; i++) {
      const lua = luahost.new(file);
      if (i % 2 === 0) lua.dostring('t = {1, 2, 3}');
      if (i % 3 === 0) lua.free();
      // The rest are left to the collector, in Ready and Active states.
      if (i % 100 === 99) await settle();
    }
    await settle();
  };
  await cycle(500);
  const memoryBefore = process.memoryUsage().rss;
  const handlesBefore = handleProbe(probe);

  await cycle(10000);
  const memoryAfter = process.memoryUsage().rss;
  const handlesAfter = handleProbe(probe);

  t.diagnostic(`memory ${memoryBefore} -> ${memoryAfter} bytes, handle probe ${handlesBefore} -> ${handlesAfter}`);
  assert.ok(memoryAfter - memoryBefore < MEMORY_MARGIN, `memory grew by ${memoryAfter - memoryBefore} bytes`);
  assert.ok(handlesAfter - handlesBefore <= HANDLE_MARGIN, `handle probe went from ${handlesBefore} to ${handlesAfter}`);
  assert.equal(isLoaded(file), false, 'every collected object unloaded its library');
  probe.free();
  assert.equal(isLoaded(paths.engine), false);
});
