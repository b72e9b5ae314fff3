'use strict';
// Many watches in a row, ended by stop() and by foreign WM_CLOSE, with event
// floods in between. An event counts as "sent while Running" when the
// window answered it between the moment its window was found (the worker
// marks Running before it pumps any message) and the stop() or close that
// ends the watch; each such event must reach that watch's callback exactly
// once, and events sent after stop() must reach none.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { sleep, DevmsgServer, until, startWhenIdle } = require('./support/watch');

const plugwatch = require(paths.plugwatch);
const CYCLES = 600;
const now = () => process.hrtime.bigint();
const spinUntil = (t) => {
  while (now() < t);
};

test(`${CYCLES} start/stop cycles with floods, foreign closes and racing stops end Idle, each event delivered once`, { timeout: 150000 }, async () => {
  const server = new DevmsgServer();
  const delivered = new Array(CYCLES).fill(0);
  const expected = new Array(CYCLES).fill(0);
  const ends = { stop: 0, close: 0, closeThenStop: 0, stopWhileClosing: 0, earlyStop: 0, stopWhileStarting: 0 };
  // How long after the moment it was asked for a foreign close has been
  // handled: the stop() of a racing cycle aims at that instant, when the
  // worker is leaving its loop on its own.
  let lag = 200000n;
  let races = 0;
  try {
    for (let k = 0; k < CYCLES; ++k) {
      // start() acts only at Idle: each cycle proves that the last one's
      // worker reached Idle, whatever ended it (never stuck at Stopping).
      await startWhenIdle(plugwatch, () => delivered[k]++);
      if (k % 6 === 5) {
        // A stop() before the window exists returns false and changes
        // nothing: the watch goes on to Running, where stop() acts at once,
        // before the worker has pumped a single message.
        const deadline = Date.now() + 10000;
        let stopped;
        while (!(stopped = plugwatch.stop()) && Date.now() < deadline) ends.stopWhileStarting++;
        assert.equal(stopped, true, `cycle ${k}: the watch reached Running`);
        ends.earlyStop++;
        continue;
      }
      assert.equal((await server.send('wait')).code, 0, `cycle ${k}: window`);
      const n = (k * 7) % 13;
      expected[k] = await server.count(`flood ${n}`);
      assert.equal(expected[k], n, `cycle ${k}: every event answered while Running`);
      switch (k % 6) {
        case 0: {
          // Another program closes the window; stop() may still meet the
          // worker before it has ended, and then returns true.
          assert.equal((await server.send('close')).code, 0);
          if (plugwatch.stop()) ends.closeThenStop++;
          else ends.close++;
          break;
        }
        case 1: {
          // stop() races a foreign close that is already on its way: either
          // may destroy the window, and the watch must still reach Idle.
          const closing = server.send('close');
          if (plugwatch.stop()) ends.stopWhileClosing++;
          else ends.close++;
          assert.ok([0, 2].includes((await closing).code));
          break;
        }
        case 2:
        case 4: {
          // stop() lands while the worker leaves its loop after a foreign
          // close: the state goes to Stopping just as the worker ends.
          const at = now() + 20000000n;
          const closing = server.send(`closeat ${at}`);
          spinUntil(at + lag + BigInt(((races++ * 7) % 13) - 4) * 10000n);
          const stopped = plugwatch.stop();
          const stoppedAt = now();
          const reply = await closing;
          assert.equal(reply.code, 0, `cycle ${k}: close`);
          const closed = BigInt(/^closed (\d+)$/.exec(reply.stdout)[1]);
          lag = (lag * 3n + (closed - at)) / 4n;
          if (!stopped) ends.close++;
          else if (stoppedAt > closed) ends.closeThenStop++;
          else ends.stopWhileClosing++;
          break;
        }
        case 3:
          // Events after stop(): the window may still answer some of them
          // while Stopping, but none may be forwarded.
          assert.equal(plugwatch.stop(), true, `cycle ${k}: stop while Running`);
          await server.send('flood 3');  // status 2 once the window is gone
          ends.stop++;
          break;
      }
    }
    // Idle at the end: start() acts, and that last watch ends as well.
    await startWhenIdle(plugwatch, () => {});
    assert.equal((await server.send('wait')).code, 0);
    assert.equal(plugwatch.stop(), true);
    assert.equal((await server.send('gone')).code, 0);

    const total = expected.reduce((a, b) => a + b, 0);
    await until(() => delivered.reduce((a, b) => a + b, 0) >= total, 'the last calls', 20000);
    await sleep(100);
    for (let k = 0; k < CYCLES; ++k) {
      assert.equal(delivered[k], expected[k], `cycle ${k}: calls delivered`);
    }
    console.log(`${CYCLES} cycles, ${total} events delivered once each; ends ${JSON.stringify(ends)}`);
    assert.ok(ends.closeThenStop > 0, 'some stop() met a worker that was ending on its own');
    assert.ok(ends.earlyStop > 0 && ends.stopWhileStarting > 0, 'some stop() met the watch Starting');
  } finally {
    await server.close();
  }
});
