'use strict';
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const build = path.join(root, 'build');
const fixtures = path.join(build, 'fixtures');

module.exports = {
  root,
  build,
  fixtures,
  luahost: path.join(build, 'luahost.node'),
  // luahost built for a host that refuses external buffers.
  luahostNoExternal: path.join(fixtures, 'luahost-no-external.node'),
  plugwatch: path.join(build, 'plugwatch.node'),
  engine: path.join(fixtures, 'engine.dll'),
  engineWithout: (name) => path.join(fixtures, `engine-no-${name}.dll`),
  devmsg: path.join(fixtures, 'devmsg.exe'),
  squat: path.join(fixtures, 'squat.node'),
};
