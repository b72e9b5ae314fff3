'use strict';
// luahost figures in the Windows host: chunk round trips, conversion of a
// large table, output bridge calls (one repeated line, and distinct lines),
// and the cost of the cheapest method call (reset) as the floor that every
// call pays. Run with --expose-gc.
const paths = require('../test/support/paths');
const { installGlobalRequire } = require('../test/support/renderer');

delete process.env.ENGINE_TRACE; // the engine would write a line per reset
const electron = installGlobalRequire();
let delivered = 0;
electron.ipcRenderer = { send() { delivered++; } };

const luahost = require(paths.luahost);
const lua = luahost.new(paths.engine);

// Runs `step` (which does `per` operations) until about `ms` have passed;
// returns nanoseconds per operation.
function measure(step, per = 1, ms = 1000) {
  for (let i = 0; i < 3; i++) step(); // warm up
  if (globalThis.gc) globalThis.gc();
  const budget = BigInt(ms) * 1000000n;
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  do {
    step();
    rounds++;
    elapsed = process.hrtime.bigint() - start;
  } while (elapsed < budget);
  return Number(elapsed) / (rounds * per);
}

const line = (label, nsPerOp) =>
  console.log(`${label.padEnd(52)} ${(1e9 / nsPerOp).toFixed(0).padStart(10)} /s ${(nsPerOp / 1000).toFixed(3).padStart(10)} us`);

console.log(`luahost benchmark (${process.arch}, node ${process.version})`);

const floor = measure(() => { for (let i = 0; i < 1000; i++) lua.reset(); }, 1000);
line('floor: reset() (one N-API method call)', floor);

const roundTrip = measure(() => { for (let i = 0; i < 100; i++) lua.dostring('return 1'); }, 100);
line('dostring("return 1")', roundTrip);

lua.dostring('T = {} for i = 1, 100000 do T[i] = "value " .. i end');
const conversion = measure(() => lua.dostring('return T'), 1, 3000);
const perConversion = (label, ns) => console.log(`${label.padEnd(52)} ${(ns / 1e6).toFixed(2).padStart(10)} ms per conversion`);
perConversion('convert a table of 100,000 strings', conversion);

// For comparison: the same table walk without the string copies.
lua.dostring('N = {} for i = 1, 100000 do N[i] = i end');
perConversion('convert a table of 100,000 numbers', measure(() => lua.dostring('return N'), 1, 2000));

const calls = 10000;
const stdout = measure(() => lua.dostring(`for i = 1, ${calls} do _luastdout("x") end`), calls);
line('_luastdout("x") from Lua, one repeated line', stdout);

// Each output call runs a script built from its text; the host compiles a
// text it has not seen before anew, so lines that differ (a counter, a score)
// pay for a compilation each.
let round = 0;
const distinct = measure(() => {
  const from = round * calls;
  round++;
  lua.dostring(`for i = ${from + 1}, ${from + calls} do _luastdout("x " .. i) end`);
}, calls);
line('_luastdout("x " .. i) from Lua, distinct lines', distinct);

// One output call of many arguments against one of the same length in a
// single argument: the script should cost the same to build.
lua.dostring('A = {} for i = 1, 1500 do A[i] = string.rep("x", 10000) end B = table.concat(A)');
const perCall = (label, ns) => console.log(`${label.padEnd(52)} ${(ns / 1e6).toFixed(2).padStart(10)} ms per call`);
perCall('_luastdout of 1,500 arguments of 10,000 bytes', measure(() => lua.dostring('_luastdout(unpack(A))'), 1, 2000));
perCall('_luastdout of one argument of 15,000,000 bytes', measure(() => lua.dostring('_luastdout(B)'), 1, 2000));

console.log(`(${delivered} messages delivered to the stand-in renderer)`);
