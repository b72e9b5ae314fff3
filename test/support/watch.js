'use strict';
// Helpers for the plugwatch tests: devmsg.exe (which plays Windows' part
// towards the watch window), polling for the watch's state, child hosts.
const { execFile, spawn } = require('node:child_process');
const readline = require('node:readline');
const paths = require('./paths');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// devmsg reaches only the window of the process named in DEVMSG_PID: by
// default this one, so test files running side by side stay apart.
const devmsgEnv = (pid = process.pid) => ({ ...process.env, DEVMSG_PID: String(pid) });

// One devmsg command; resolves with its exit code and output.
function devmsg(...args) {
  return new Promise((resolve) => {
    execFile(paths.devmsg, args.map(String), { env: devmsgEnv() }, (err, stdout) => {
      resolve({ code: err ? err.code : 0, stdout: stdout.trim() });
    });
  });
}

// A long-lived `devmsg serve`: one reply line per command, in order.
class DevmsgServer {
  constructor() {
    this.child = spawn(paths.devmsg, ['serve'], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: devmsgEnv(),
    });
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
    });
  }
  send(command) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(command + '\n');
    });
  }
  // "sent H" -> H
  async count(command) {
    const reply = await this.send(command);
    const match = /^sent (\d+)$/.exec(reply);
    if (!match) throw new Error(`devmsg ${command}: ${reply}`);
    return Number(match[1]);
  }
  close() {
    this.child.stdin.end('exit\n');
    return new Promise((resolve) => this.child.once('exit', resolve));
  }
}

async function until(predicate, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(1);
  }
}

// start() acts only when the watch is Idle, so a true result is the proof
// that the previous watch has ended; the new watch is the caller's.
async function startWhenIdle(plugwatch, callback, ms = 10000) {
  await until(() => plugwatch.start(callback), 'the watch to be idle', ms);
}

// Runs a script in a child host (this node.exe by default); resolves with
// its exit code and output. `timeout` kills it, which shows as a null code.
function runHost(script, { exe = process.execPath, hostArgs = [], args = [], cwd, timeout = 30000 } = {}) {
  return new Promise((resolve) => {
    execFile(exe, [...hostArgs, '-e', script, ...args], { cwd, timeout }, (err, stdout, stderr) => {
      resolve({
        code: err ? (err.killed ? null : err.code) : 0,
        stdout: stdout.trim(),
        stderr: stderr.trim(),
      });
    });
  });
}

module.exports = { sleep, devmsgEnv, devmsg, DevmsgServer, until, startWhenIdle, runHost };
