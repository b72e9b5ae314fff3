'use strict';
// Strings in a host that refuses external buffers, as hosts with V8's memory
// cage do. This node.exe never refuses, so the test runs a build of the
// module whose external-buffer call always reports the refusal and counts
// the attempts in the process environment variable
// LUAHOST_EXTERNAL_ATTEMPTS (read by the main thread: a worker sees a copy).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runChild } = require('./support/child');

test('a host that refuses external buffers gets each string copied into a buffer of its own, refused once per environment', { timeout: 90000 }, () => {
  // Worker A holds the module while the main thread is refused (which keeps
  // the library loaded, so nothing starts afresh by a reload); then worker
  // B, then the main thread take it, each a new environment.
  const source = `
    const { Worker } = require('node:worker_threads');
    const workerData = { luahost: ${JSON.stringify(paths.luahostNoExternal)}, engine: ${JSON.stringify(paths.engine)} };
    const convert = ({ luahost, engine }) => {
      const lua = require(luahost).new(engine);
      const text = (b) => (b instanceof ArrayBuffer ? Buffer.from(b).toString('latin1') : b);
      const t = lua.dostring('return {key = "value", "x\\\\0y", {nested = "z"}, [""] = ""}');
      return [
        text(lua.dostring('return "abc"')),
        lua.dostring('return ""').byteLength,
        text(lua.dostring('return string.rep("\\\\255", 3)')),
        Object.keys(t).sort(),
        [text(t.key), text(t[1]), text(t[2].nested), t[''].byteLength],
      ];
    };
    const attempts = () => process.env.LUAHOST_EXTERNAL_ATTEMPTS;
    const worker = (onMessage) => new Promise((resolve) => {
      const w = new Worker('const { parentPort, workerData } = require("node:worker_threads");' +
        'parentPort.postMessage((' + convert + ')(workerData));' +
        'parentPort.once("message", () => parentPort.close());', { eval: true, workerData });
      w.on('message', (m) => { onMessage(m); w.postMessage('end'); });
      w.on('error', (err) => onMessage('worker error: ' + err.message));
      w.on('exit', resolve);
    });
    (async () => {
      const out = [];
      await worker((values) => {
        let refused;
        try { require(workerData.luahost); } catch (err) { refused = err.message; }
        out.push({ values, attempts: attempts(), refused });
      });
      await worker((values) => out.push({ values, attempts: attempts() }));
      const values = convert(workerData);
      out.push({ values, attempts: attempts() });
      console.log(JSON.stringify(out));
    })();
  `;
  const child = runChild(source, { timeout: 90000 });
  assert.equal(child.status, 0, child.stderr);
  const values = ['abc', 0, '\xff\xff\xff', ['', '1', '2', 'key'], ['value', 'x\0y', 'z', 0]];
  assert.deepEqual(JSON.parse(child.stdout), [
    { values, attempts: '1', refused: 'luahost is in use by another JavaScript environment of this process' },
    { values, attempts: '2' },
    { values, attempts: '3' },
  ]);
});
