'use strict';
// What a release build ships: the two modules without debug sections or
// symbol table. A build with symbols (RelWithDebInfo, Debug) skips the check.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths');
const { readPe } = require('./support/pe');

const cache = fs.readFileSync(path.join(paths.build, 'CMakeCache.txt'), 'latin1');
const buildType = (/^CMAKE_BUILD_TYPE:\w+=(.*)$/m.exec(cache) || [])[1] || '';
const stripped = ['Release', 'MinSizeRel'].includes(buildType);

for (const module of [paths.luahost, paths.plugwatch]) {
  test(`${path.basename(module)} of a release build carries no debug sections or symbols`,
    { skip: !stripped && `built as ${buildType || 'no build type'}` }, () => {
      const buf = fs.readFileSync(module);
      const coff = buf.readUInt32LE(0x3c) + 4;
      // Names longer than 8 bytes (.debug_info) stand as "/offset" into the
      // symbol table's strings.
      const names = readPe(module).sections.map(({ name }) => name);
      assert.deepEqual(names.filter((name) => /^(\.debug|\/)/.test(name)), [], names.join());
      assert.deepEqual([buf.readUInt32LE(coff + 8), buf.readUInt32LE(coff + 12)], [0, 0],
        'symbol table offset and count');
    });
}
