'use strict';
// start()/stop() and the events of one watch, in this host process. Every
// test leaves the watch Idle for the next one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const paths = require('./support/paths');
const { sleep, devmsgEnv, devmsg, DevmsgServer, until, startWhenIdle } = require('./support/watch');

const plugwatch = require(paths.plugwatch);
const T = { timeout: 60000 };

// A failed test must not leave its watch Running for the next one (nor keep
// this host alive): stop it if it gets there within a moment.
async function endWatch() {
  const deadline = Date.now() + 500;
  while (Date.now() < deadline) {
    if (plugwatch.stop()) return void (await devmsg('gone'));
    await sleep(5);
  }
}

function watchTest(name, fn) {
  test(name, T, async () => {
    try {
      await fn();
    } catch (err) {
      await endWatch();
      throw err;
    }
  });
}

// A callback that records how it was called.
function recorder() {
  const calls = [];
  const callback = function () {
    calls.push({ self: this, argc: arguments.length });
  };
  return { calls, callback };
}

// Starts a watch and waits until its window exists (the watch is Running).
async function running(callback) {
  await startWhenIdle(plugwatch, callback);
  assert.equal((await devmsg('wait')).code, 0, 'the watch window appears');
}

// Stops a Running watch and waits until its window is gone; the next
// startWhenIdle() waits for the worker's Idle.
async function stopAndSettle() {
  assert.equal(plugwatch.stop(), true);
  assert.equal((await devmsg('gone')).code, 0);
}

test('exports start and stop only', () => {
  assert.deepEqual(Object.keys(plugwatch).sort(), ['start', 'stop']);
  assert.equal(plugwatch.start.name, 'start');
  assert.equal(plugwatch.stop.name, 'stop');
});

watchTest('the watch window is a hidden top-level window of the host executable, without a title', async () => {
  await running(() => {});
  const info = await devmsg('info');
  assert.equal(info.code, 0);
  const [, instance, exe, parent, owner, visible, title] =
    /^instance (\S+) exe (\S+) parent (\S+) owner (\S+) visible (\d) text \[(.*)\]$/.exec(info.stdout);
  assert.equal(instance, exe, 'the class and window belong to the main executable, not to the DLL');
  assert.deepEqual([Number.parseInt(parent, 16), Number.parseInt(owner, 16), visible, title], [0, 0, '0', '']);
  await stopAndSettle();
});

watchTest('wrong arguments throw in every state, and change nothing', async () => {
  const cases = [
    [[], 'Argument is required.'],
    [[42], 'Argument must be a function.'],
    [['x'], 'Argument must be a function.'],
    [[undefined], 'Argument must be a function.'],
    [[null, () => {}], 'Argument must be a function.'],
    [[{}], 'Argument must be a function.'],
  ];
  const check = (state) => {
    for (const [args, message] of cases) {
      assert.throws(() => plugwatch.start(...args), (err) => {
        assert.ok(err instanceof Error, `${state}: an Error`);
        assert.equal(err.message, message, `${state}: start(${args.map(String)})`);
        assert.equal(err.code, undefined);
        return true;
      });
    }
  };
  check('Idle');
  const { calls, callback } = recorder();
  assert.equal(plugwatch.start(callback, 1, 2), true, 'extra arguments are ignored');
  check('Starting');
  assert.equal((await devmsg('wait')).code, 0);
  check('Running');
  assert.equal(plugwatch.stop(), true, 'the errors left the watch Running');
  check('Stopping');
  await startWhenIdle(plugwatch, callback);
  assert.equal((await devmsg('wait')).code, 0);
  assert.equal((await devmsg('arrival')).code, 0);
  await until(() => calls.length === 1, 'the callback');
  await stopAndSettle();
});

watchTest('start and stop answer for the state the watch is in', async () => {
  const f = recorder();
  const g = recorder();
  const h = recorder();
  assert.equal(plugwatch.stop(), false, 'stop when Idle');
  assert.equal(plugwatch.start(f.callback), true, 'start when Idle');
  assert.equal(plugwatch.start(g.callback), false, 'start when Starting');
  assert.equal(plugwatch.stop(), false, 'stop before the window exists');
  assert.equal((await devmsg('wait')).code, 0, 'the watch still goes on to Running');
  assert.equal(plugwatch.start(g.callback), false, 'start when Running');
  assert.equal((await devmsg('arrival')).code, 0);
  await until(() => f.calls.length === 1, 'the first callback');

  assert.equal(plugwatch.stop(), true, 'stop when Running');
  assert.equal(plugwatch.stop(), false, 'stop when Stopping');
  assert.equal(plugwatch.start(h.callback), false, 'start when Stopping');
  // Once the worker is Idle, start works again; the second window is made
  // from the class that the first worker registered.
  await startWhenIdle(plugwatch, h.callback);
  assert.equal((await devmsg('wait')).code, 0, 'the second watch window appears');
  assert.equal((await devmsg('remove', 2)).code, 0);
  await until(() => h.calls.length === 2, 'the second watch callback');
  await sleep(50);
  assert.equal(f.calls.length, 1, 'the first callback is not called by the second watch');
  assert.equal(g.calls.length, 0, 'a function given to a refused start is never called');
  await stopAndSettle();
});

watchTest('arrivals and completed removals call back with no arguments; other wParams call nothing', async () => {
  const { calls, callback } = recorder();
  await running(callback);
  const cases = [
    [0x8000, 1, 'DBT_DEVICEARRIVAL'],
    [0x8004, 1, 'DBT_DEVICEREMOVECOMPLETE'],
    [0x0007, 0, 'DBT_DEVNODES_CHANGED'],
    [0x0018, 0, 'DBT_CONFIGCHANGED'],
    [0x8001, 0, 'DBT_DEVICEQUERYREMOVE'],
    [0x8003, 0, 'DBT_DEVICEREMOVEPENDING'],
    [0x8006, 0, 'DBT_CUSTOMEVENT'],
    [0x0000, 0, 'zero'],
    [0xffffffff, 0, 'all bits'],
  ];
  for (const [wparam, expected, name] of cases) {
    const before = calls.length;
    const sent = await devmsg('send', wparam);
    assert.deepEqual(sent, { code: 0, stdout: '1' }, `${name} is answered with 1`);
    // Calls arrive in order, so an arrival sent after the case fences it:
    // once the fence has been delivered, the case's own call would have been.
    assert.equal((await devmsg('arrival')).code, 0);
    await until(() => calls.length >= before + expected + 1, `${name} and the fence`);
    await sleep(20);
    assert.equal(calls.length, before + expected + 1, `${name} calls back ${expected} time(s)`);
  }
  for (const call of calls) assert.deepEqual(call, { self: undefined, argc: 0 });
  await stopAndSettle();
});

watchTest('calls queued before stop() are still delivered, even after the watch is Idle', async () => {
  const { calls, callback } = recorder();
  await running(callback);
  // This thread stays blocked while devmsg sends, while the watch ends and
  // until the worker has released the function and reached Idle, so every
  // call is still queued when the release happens.
  const env = devmsgEnv();
  execFileSync(paths.devmsg, ['arrival', '40'], { env });
  assert.equal(plugwatch.stop(), true);
  execFileSync(paths.devmsg, ['gone'], { env });
  const pause = new Int32Array(new SharedArrayBuffer(4));
  let idle = false;
  for (let i = 0; i < 500 && !idle; ++i) {
    Atomics.wait(pause, 0, 0, 10);
    idle = plugwatch.start(() => {});
  }
  assert.ok(idle, 'the worker reached Idle');
  assert.equal(calls.length, 0);
  await until(() => calls.length === 40, 'the queued calls', 20000);
  // End the watch that proved Idle.
  assert.equal((await devmsg('wait')).code, 0);
  await sleep(20);
  assert.equal(calls.length, 40);
  await stopAndSettle();
});

watchTest('events that the window handles once stop() set Stopping are not forwarded', async () => {
  const server = new DevmsgServer();
  try {
    // Eight senders keep the window busy with sent messages, which the
    // worker handles before the posted WM_CLOSE; they stop when it is gone.
    // How many reach the window after stop() depends on scheduling, so the
    // storm is repeated until some have (each run checks the bound).
    const dropped = [];
    for (let attempt = 0; attempt < 5 && !dropped.some((n) => n > 0); ++attempt) {
      const { calls, callback } = recorder();
      await running(callback);
      const storm = server.count('storm 8 1000');
      await until(() => calls.length >= 100, 'the storm to reach the callback');
      assert.equal(plugwatch.stop(), true);
      const handled = await storm;
      assert.equal((await devmsg('gone')).code, 0);
      await sleep(100);
      assert.ok(calls.length <= handled, `${calls.length} delivered of ${handled} handled`);
      dropped.push(handled - calls.length);
    }
    console.log(`storm: dropped while Stopping ${dropped.join(', ')}`);
    assert.ok(dropped.some((n) => n > 0), 'some events met the window while Stopping');
  } finally {
    await server.close();
  }
});

watchTest('a foreign WM_CLOSE or quit message ends the watch to Idle', async () => {
  for (const how of ['close', 'quit']) {
    const { calls, callback } = recorder();
    await running(callback);
    assert.equal((await devmsg(how)).code, 0, how);
    // A quit message leaves the window to the system, which destroys it
    // when the worker thread has ended, after Idle.
    assert.equal((await devmsg('gone')).code, 0, `${how}: the window goes`);
    // Running went straight to Idle: stop() was never called, and start()
    // succeeds again.
    const next = recorder();
    await startWhenIdle(plugwatch, next.callback);
    assert.equal((await devmsg('wait')).code, 0);
    assert.equal((await devmsg('arrival')).code, 0);
    await until(() => next.calls.length === 1, `${how}: the next watch works`);
    assert.equal(calls.length, 0);
    await stopAndSettle();
  }
});
