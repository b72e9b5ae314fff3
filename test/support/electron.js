'use strict';
// Stand-in for Electron's renderer module: records what the generated
// scripts send, so tests can read it back. Set `ipcRenderer` to null to play
// a renderer without IPC.
const sent = [];
const recorder = {
  send(channel, ...args) {
    sent.push({ channel, args });
  },
};

module.exports = {
  ipcRenderer: recorder,
  recorder,
  sent,
  take() {
    return sent.splice(0, sent.length);
  },
};
