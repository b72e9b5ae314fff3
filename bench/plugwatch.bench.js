'use strict';
// plugwatch figures in the Windows host: the latency from a WM_DEVICECHANGE
// that another program sends to the watch window until the JavaScript
// callback runs, beside a bare thread-safe-function hop (a native thread
// woken by an event calls a thread-safe function) measured in the same run.
const path = require('node:path');
const { execFile } = require('node:child_process');
const paths = require('../test/support/paths');

const plugwatch = require(paths.plugwatch);
const hop = require(path.join(paths.build, 'bench_hop.node'));

const devmsg = (...args) =>
  new Promise((resolve, reject) => {
    execFile(paths.devmsg, args.map(String), { env: { ...process.env, DEVMSG_PID: String(process.pid) } },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });

function summary(label, samples) {
  const us = samples.map((ns) => Number(ns) / 1000).sort((a, b) => a - b);
  const at = (q) => us[Math.min(us.length - 1, Math.floor(q * us.length))];
  console.log(`${label.padEnd(44)} median ${at(0.5).toFixed(1).padStart(8)} us   p90 ${at(0.9).toFixed(1).padStart(8)} us   (${us.length} samples)`);
}

async function bareHop(count) {
  const samples = [];
  let pinged = 0n;
  let next;
  hop.start(() => {
    samples.push(process.hrtime.bigint() - pinged);
    next();
  });
  for (let i = 0; i < count; i++) {
    await new Promise((resolve) => {
      next = resolve;
      setTimeout(() => {
        pinged = process.hrtime.bigint();
        hop.ping();
      }, 2);
    });
  }
  hop.stop();
  return samples;
}

async function watchLatency(count) {
  const arrived = [];
  plugwatch.start(() => arrived.push(process.hrtime.bigint()));
  await devmsg('wait');
  const sent = (await devmsg('stamp', count, 5)).trim().split('\n').map(BigInt);
  while (arrived.length < count) await new Promise((r) => setTimeout(r, 5));
  plugwatch.stop();
  await devmsg('gone');
  return sent.map((t, i) => arrived[i] - t);
}

(async () => {
  console.log(`plugwatch benchmark (${process.arch}, node ${process.version})`);
  await bareHop(50); // warm-up
  summary('bare thread-safe-function hop', await bareHop(500));
  summary('WM_DEVICECHANGE sent -> callback', await watchLatency(500));
})();
