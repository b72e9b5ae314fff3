'use strict';
// plugwatch as the host sees it: the DLL's tables, loading through a renamed
// host, the host's exit once a watch has ended, and a worker thread that
// cannot start. Each watch here runs in a child host, so that a hang or a
// crash fails one test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const paths = require('./support/paths');
const { readPe } = require('./support/pe');
const { sleep, DevmsgServer, runHost } = require('./support/watch');

const T = { timeout: 60000 };

// ---- PE32 tables, read from the file ----------------------------------------

test('the DLL exports only its initialiser pointer and imports no MinGW run-time DLL', () => {
  const pe = readPe(paths.plugwatch);
  assert.equal(pe.machine, 0x14c, 'i386');
  assert.equal(pe.magic, 0x10b, 'PE32');
  assert.ok(pe.characteristics & 0x2000, 'a DLL');

  assert.deepEqual(pe.exports.names, ['_register_plugwatch_']);
  assert.equal(pe.exports.functionCount, 1);
  // A data export: it lies among the run time's static initialisers and
  // points at code.
  const [entry] = pe.exports.entries;
  assert.equal(pe.sectionOf(entry.rva).name, '.CRT');
  const target = pe.sectionOf(pe.u32(entry.rva) - pe.imageBase);
  assert.ok(target && target.flags & 0x20000000, 'the pointer points into executable code');

  const imports = pe.imports.map(({ dll }) => dll.toLowerCase());
  assert.ok(imports.includes('user32.dll') && imports.includes('kernel32.dll'), imports.join());
  for (const name of imports) {
    assert.doesNotMatch(name, /winpthread|libstdc\+\+|libgcc|node\.exe/, `imports ${name}`);
  }
});

test('loads and watches through a renamed host in a folder without node.exe', T, async () => {
  const dir = path.join(paths.build, `plugwatch-renamed-host-${process.pid}`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const host = path.join(dir, 'host.exe');
  fs.copyFileSync(process.execPath, host);
  fs.copyFileSync(paths.plugwatch, path.join(dir, 'plugwatch.node'));
  assert.deepEqual(fs.readdirSync(dir).sort(), ['host.exe', 'plugwatch.node']);

  const script = `
    const cp = require('node:child_process');
    const env = { ...process.env, DEVMSG_PID: String(process.pid) };
    const devmsg = (...a) => cp.execFileSync(process.argv[1], a, { env });
    const pw = require('./plugwatch.node');
    let calls = 0;
    console.log(pw.start(() => { calls++; pw.stop(); }));
    devmsg('wait');
    devmsg('arrival');
    process.on('exit', () => console.log(calls, require('node:path').basename(process.execPath)));
  `;
  const result = await runHost(script, { exe: host, cwd: dir, args: [paths.devmsg] });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(result, { code: 0, stdout: 'true\n1 host.exe', stderr: '' });
});

// ---- the host's exit ---------------------------------------------------------

// A child host with one watch; `ending` names who ends it.
function childWithWatch(ending) {
  const script = `
    const cp = require('node:child_process');
    const pw = require(process.argv[1]);
    let calls = 0;
    pw.start(() => calls++);
    process.on('exit', () => console.log('calls', calls));
    if (process.argv[3] === 'stop') {
      const env = { ...process.env, DEVMSG_PID: String(process.pid) };
      cp.execFileSync(process.argv[2], ['wait'], { env });
      cp.execFileSync(process.argv[2], ['arrival'], { env });
      setTimeout(() => pw.stop(), 100);
    }
  `;
  const child = spawn(process.execPath, ['-e', script, paths.plugwatch, paths.devmsg, ending]);
  let stdout = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stdout += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, stdout: stdout.trim() })));
  return { child, exited };
}

test('a watch holds its host open until it ends, then the host exits', T, async (t) => {
  for (const ending of ['stop', 'close', 'quit']) {
    await t.test(`ended by ${ending === 'stop' ? 'stop()' : `a foreign ${ending}`}`, { timeout: 30000 }, async () => {
      const { child, exited } = childWithWatch(ending);
      if (ending !== 'stop') {
        const server = new DevmsgServer(child.pid);
        const run = async (...args) => (await server.send(...args)).code;
        assert.equal(await run('wait'), 0, 'the child watch window appears');
        assert.equal(await run('arrival'), 0);
        await sleep(500);
        assert.equal(child.exitCode, null, 'the running watch keeps the host alive');
        assert.equal(await run(ending), 0);
        await server.close();
      }
      assert.deepEqual(await exited, { code: 0, stdout: 'calls 1' });
    });
  }
});

// ---- a worker thread that cannot start -------------------------------------

test('a worker thread that cannot start throws "Internal error." and leaves the watch Idle', T, async () => {
  // The host's threads reserve 8 MB of stack each. Filling the 2 GB address
  // space in 4 MB pieces leaves room for small allocations but none for a
  // thread, so std::thread fails inside start().
  const script = `
    const pw = require(process.argv[1]);
    const cp = require('node:child_process');
    const hold = [];
    for (const size of [256, 64, 16, 4].map((mb) => mb << 20)) {
      for (;;) { try { hold.push(new ArrayBuffer(size)); } catch { break; } }
    }
    let calls = 0;
    const out = [];
    try { out.push(pw.start(() => calls++)); } catch (err) { out.push(err.message); }
    out.push(new ArrayBuffer(1 << 20).byteLength);  // small allocations still work
    out.push(pw.stop());
    // Give the address space back; the collector may free it a little later.
    hold.length = 0;
    gc();
    let tries = 0;
    const again = () => {
      let started = null;
      try { started = pw.start(() => calls++); } catch {}
      if (started !== true && ++tries < 200) return setTimeout(again, 10);
      out.push(started);
      const env = { ...process.env, DEVMSG_PID: String(process.pid) };
      cp.execFileSync(process.argv[2], ['wait'], { env });
      cp.execFileSync(process.argv[2], ['arrival'], { env });
      setTimeout(() => out.push(pw.stop()), 100);
    };
    again();
    process.on('exit', () => console.log(JSON.stringify([...out, calls])));
  `;
  const result = await runHost(script, { hostArgs: ['--expose-gc'], args: [paths.plugwatch, paths.devmsg] });
  assert.equal(result.stderr, '');
  assert.equal(result.code, 0, 'the failed watch holds nothing open');
  assert.deepEqual(JSON.parse(result.stdout), ['Internal error.', 1 << 20, false, true, true, 1]);
});
