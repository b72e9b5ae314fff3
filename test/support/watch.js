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

// A long-lived `devmsg serve` for the window of process `pid`. Replies come
// in order; the process is referenced only while a command is pending, so
// an idle server never keeps the host alive.
class DevmsgServer {
  constructor(pid = process.pid) {
    this.child = spawn(paths.devmsg, ['serve'], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: devmsgEnv(pid),
    });
    this.waiting = [];
    this.lines = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const end = /^= (\d+)$/.exec(line);
      if (!end) return void this.lines.push(line);
      const reply = { code: Number(end[1]), stdout: this.lines.join('\n') };
      this.lines = [];
      this.waiting.shift()(reply);
      if (this.waiting.length === 0) this.hold(false);
    });
    this.hold(false);
  }
  hold(on) {
    for (const handle of [this.child, this.child.stdin, this.child.stdout]) {
      if (on) handle.ref();
      else handle.unref();
    }
  }
  // Resolves with the command's status and output, as a devmsg run would.
  send(...args) {
    return new Promise((resolve) => {
      this.hold(true);
      this.waiting.push(resolve);
      this.child.stdin.write(args.join(' ') + '\n');
    });
  }
  // For flood and storm: "sent H" -> H
  async count(...args) {
    const reply = await this.send(...args);
    const match = /^sent (\d+)$/.exec(reply.stdout);
    if (reply.code !== 0 || !match) throw new Error(`devmsg ${args.join(' ')}: ${JSON.stringify(reply)}`);
    return Number(match[1]);
  }
  close() {
    this.hold(true);
    this.child.stdin.end('exit\n');
    return new Promise((resolve) => this.child.once('exit', resolve));
  }
}

// devmsg for this process's window, through one server per host process.
let shared;
function devmsg(...args) {
  shared ??= new DevmsgServer();
  return shared.send(...args);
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
