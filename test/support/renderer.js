'use strict';
// Makes this process look like a renderer with Node integration: the
// scripts that luahost generates reach `require('electron')` through a
// global `require`, which resolves 'electron' to the stand-in.
const electron = require('./electron');

function installGlobalRequire() {
  const real = require;
  globalThis.require = (name) => (name === 'electron' ? electron : real(name));
  return electron;
}

module.exports = { installGlobalRequire, electron };
