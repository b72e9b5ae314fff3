'use strict';
// The built luahost.node as the host sees it: its export and import tables,
// and loading it through a host executable of another name.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths');
const { readPe } = require('./support/pe');

test('luahost.node exports only _register_luahost_ and imports no MinGW run-time DLL', () => {
  const pe = readPe(paths.luahost);
  assert.equal(pe.machine, 0x14c, 'i386');
  assert.ok(pe.characteristics & 0x2000, 'a DLL');
  assert.deepEqual(pe.exports.names, ['_register_luahost_']);
  assert.equal(pe.exports.functionCount, 1);

  const dlls = pe.imports.map(({ dll }) => dll.toLowerCase()).sort();
  assert.deepEqual(dlls, ['kernel32.dll', 'msvcrt.dll']);
  // Node-API comes only from the host, bound at first call.
  assert.deepEqual(pe.delayImports.map(({ dll }) => dll.toLowerCase()), ['node.exe']);
  const [{ names }] = pe.delayImports;
  assert.ok(names.includes('napi_module_register'), 'registers itself');
  for (const name of names) assert.match(name, /^(napi|node_api)_/);
});

test('loads through a renamed host in a folder where no node.exe lies', { timeout: 60000 }, () => {
  const dir = path.join(paths.build, 'luahost-renamed-host');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(process.execPath, path.join(dir, 'apphost.exe'));
  fs.copyFileSync(paths.luahost, path.join(dir, 'luahost.node'));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['apphost.exe', 'luahost.node']);

  // Nor on the search path: only the hook can bind the Node-API imports.
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (key.toUpperCase() !== 'PATH') env[key] = value;
  }
  env.PATH = (process.env.PATH || '')
    .split(';')
    .filter((folder) => folder && !fs.existsSync(path.join(folder, 'node.exe')))
    .join(';');
  const script = `
    const lh = require('./luahost.node');
    const answer = lh.new(process.argv[1]).dostring('return 40 + 2');
    console.log(require('node:path').basename(process.execPath), answer);
  `;
  const result = spawnSync(path.join(dir, 'apphost.exe'), ['-e', script, paths.engine], {
    cwd: dir,
    env,
    encoding: 'utf8',
    timeout: 50000,
  });
  assert.equal(result.error, undefined);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout.trim(), 'apphost.exe 42');
  assert.equal(result.status, 0);
});
