'use strict';
// A short tour of both modules, run in the 32-bit Windows host: what an
// Electron renderer would do with them. The renderer's IPC is played by a
// stand-in that prints each message; devices are played by devmsg.exe, which
// sends the watch window the messages Windows would send.
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const build = path.resolve(__dirname, '..', 'build');
const engineDll = path.join(build, 'fixtures', 'engine.dll');
const devmsgExe = path.join(build, 'fixtures', 'devmsg.exe');

// Lua output arrives through require('electron').ipcRenderer, reached as a
// global `require`, as in a renderer with Node integration.
const received = [];
const ipcRenderer = {
  send(channel, args) {
    received.push({ channel, args });
    console.log(`    renderer <- ${channel} ${JSON.stringify(args)}`);
  },
};
globalThis.require = (name) => (name === 'electron' ? { ipcRenderer } : require(name));

// The test engine records what its engine functions receive.
const trace = path.join(os.tmpdir(), `luahost-demo-${process.pid}.txt`);
process.env.ENGINE_TRACE = trace;
const engineSaw = () => {
  const lines = fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8').trim().split('\n') : [];
  fs.rmSync(trace, { force: true });
  return lines.filter(Boolean).map((l) => l.split('\t').join(' '));
};

// Lua strings arrive as ArrayBuffers; show them as text.
const show = (value) =>
  JSON.stringify(value, (key, v) => (v instanceof ArrayBuffer ? Buffer.from(v).toString('utf8') : v));

function luahostTour() {
  console.log('luahost');
  const luahost = require(path.join(build, 'luahost.node'));
  const lua = luahost.new(engineDll);
  console.log(`  loaded the engine ${path.basename(engineDll)} into a ${lua.constructor.name}`);

  lua.mount('assets.rom', '/rom');
  lua.vroot('C:/games/demo');
  lua.reset();
  console.log(`  mount, vroot and reset reached the engine: ${engineSaw().join('; ')}`);

  console.log('  a chunk that prints on the three channels:');
  lua.dostring(`
    _luastdout("Hello from Lua", 6 * 7)
    _luastdwarn("two lines", "first\\nsecond")
    _luastderr("this one goes to stderr")`);

  console.log('  a chunk that evaluates JavaScript through _luajs:');
  const answer = lua.dostring(`
    local text, status = _luajs("'running on ' + process.platform + '/' + process.arch")
    _luastdout("_luajs gave", text, status)
    local _, code, message = _luajs("throw new Error('no such thing')")
    _luastdout("a failing evaluation gave", code, message)
    return text`);
  console.log(`  dostring returned ${show(answer)} (a string becomes an ArrayBuffer)`);

  const table = lua.dostring(`
    counter = (counter or 0) + 1
    return { name = "demo", values = { 10, 20, 30 }, ok = true, ratio = 2.75, counter = counter }`);
  console.log(`  a returned table converts to ${show(table)}`);

  console.log('  a chunk that fails: the error goes to stderr, nothing is thrown');
  const failed = lua.dostring('local t = nil; return t.field');
  console.log(`  dostring returned ${failed}`);

  lua.close();
  console.log(`  close ran the engine's shutdown and closed the state: ${engineSaw().join('; ')}`);
  console.log(`  after close a fresh state: counter is ${show(lua.dostring('return counter'))}`);
  lua.free();
  try {
    lua.dostring('return 1');
  } catch (err) {
    console.log(`  after free, dostring throws "${err.message}"`);
  }
  console.log(`  the renderer received ${received.length} messages`);
}

const devmsg = (...args) =>
  new Promise((resolve) => {
    execFile(devmsgExe, args, { env: { ...process.env, DEVMSG_PID: String(process.pid) } }, (err) =>
      resolve(err ? err.code : 0),
    );
  });

async function plugwatchTour() {
  console.log('plugwatch');
  const plugwatch = require(path.join(build, 'plugwatch.node'));
  let calls = 0;
  let done;
  const twoCalls = new Promise((resolve) => (done = resolve));
  const started = plugwatch.start(function () {
    calls += 1;
    console.log(`  callback ${calls}: ${arguments.length} arguments, this is ${this}`);
    if (calls === 2) done();
  });
  console.log(`  start() returned ${started}`);
  if ((await devmsg('wait')) !== 0) throw new Error('the watch window did not appear');
  console.log('  the hidden EVENT_HANDLER window exists; a printer arrives and is removed');
  await devmsg('arrival');
  await devmsg('remove');
  await twoCalls;
  console.log(`  stop() returned ${plugwatch.stop()}`);
  await devmsg('gone');
  console.log(`  the window is gone; stop() now returns ${plugwatch.stop()}`);
}

luahostTour();
plugwatchTour().then(
  () => console.log('done'),
  (err) => {
    console.error(err);
    process.exitCode = 1;
  },
);
